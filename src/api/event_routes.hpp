#pragma once
// GET /api/eventos: server-sent events (text/event-stream) of what changed
// (services/events.hpp), behind the API's own authentication. The first
// event, "aberto", says whether the device must read everything again
// ({"recarregar":true}: what it missed since its Last-Event-ID is not
// known); "recarregar" later says the same mid-stream. A comment line comes
// every 15 s when nothing else does, so that balancers and the device see
// the stream alive.

#include "web/ActionContext.hpp"

namespace dz::api {

void Eventos(web::ActionContext& c);

}  // namespace dz::api
