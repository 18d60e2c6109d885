#pragma once
// The waiters' sign-in routes (entrar, renovar, sair) and what a write does
// with the sign-in token it carries in X-Garcom-Token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/signed_in_waiter.hpp"
#include "model/uUsuariosClass.hpp"
#include "services/manager_approval.hpp"
#include "web/Router.hpp"

namespace dz::api::garcom {

inline constexpr std::string_view kTokenHeader = "X-Garcom-Token";
// The values of web::kRefusalHeader on a write refused before it ran.
inline constexpr std::string_view kTokenRefused = "garcom-token";
inline constexpr std::string_view kTokenRequired = "garcom-obrigatorio";

// A waiter's code and password checked as signin::verify does, behind the
// login throttle of the request's address and that code: a refused attempt
// (too many failures) verifies nothing and names its Retry-After.
struct Verified {
    std::optional<SignedInWaiter> waiter;
    std::chrono::seconds retry_after{0};  // non-zero: refused unverified
};
[[nodiscard]] Verified verify_throttled(web::ActionContext& c, std::int32_t codusu,
                                        std::string_view senha);

// What a costly act (services/manager_approval.hpp) carries: nothing asked
// unless approval is required; the signed-in waiter when a manager; else the
// manager whose code and password came in X-Gerente ("Basic " and the Base64
// of "code:password", as in Authorization), checked behind the login
// throttle; else nobody.
inline constexpr std::string_view kManagerHeader = "X-Gerente";
inline constexpr std::string_view kManagerRequired = "gerente-obrigatorio";
[[nodiscard]] services::Approval approval_of(web::ActionContext& c);
// Names the refusal on the answer when the act needed a manager and had none.
void name_refusal(web::ActionContext& c, const services::Approval& approval);

// POST /garcom/entrar {"codusu":<int>,"senha":"<text>"}: the token and the waiter (200),
// one refusal for every reason (403), a body that is no such object (400),
// no local database (503).
void Entrar(web::ActionContext& c);
// POST /garcom/renovar and /garcom/sair, with the token in its header.
void Renovar(web::ActionContext& c);
void Sair(web::ActionContext& c);

// A write's action behind its token: with a valid one, the context names the
// token's waiter while the action runs; with one that is not valid, or
// without one when sign-in is required, the action does not run and the
// answer is `failure` (the route's own failure text) with the refusal header.
// A token nobody can check now (the local database does not answer) counts as
// no token where sign-in is optional, and as one not valid where it is required.
[[nodiscard]] web::Action behind_token(std::string_view failure, web::Action action);

// The users as the devices may see them: without senusu and senusumd5 when
// sign-in is required.
[[nodiscard]] model::TUsuarios as_sent(model::TUsuarios usuario);
[[nodiscard]] std::vector<model::TUsuarios> as_sent(std::vector<model::TUsuarios> usuarios);

}  // namespace dz::api::garcom
