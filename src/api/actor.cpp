#include "api/actor.hpp"

#include <string>

#include "common/signed_in_waiter.hpp"
#include "web/ActionContext.hpp"

namespace dz::api {

services::audit::Actor actor_of(const web::ActionContext& context) {
    if (const SignedInWaiter* w = context.waiter())
        return {std::to_string(w->codusu), w->nomusu, context.request().peer_address};
    return {std::string(services::audit::kDevice), {}, context.request().peer_address};
}

}  // namespace dz::api
