#pragma once
// Who makes a request of the API, as the audit trail names them.

#include "services/audit.hpp"

namespace dz::web {
class ActionContext;
}

namespace dz::api {

// The one place that says who is writing: the signed-in waiter of the
// request's token (user code and name), or "device"; with the connection's
// peer address.
[[nodiscard]] services::audit::Actor actor_of(const web::ActionContext& context);

}  // namespace dz::api
