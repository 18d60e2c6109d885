#pragma once
// Waiters signed in by the server. A waiter's code and password are checked
// against the back office's users (arqusuarios) here, not on the device; a
// successful sign-in issues a short-lived token that every write may carry,
// and the waiter of a write is then the token's, whatever the device says.
//
// A token is 32 random bytes in Base64url. The local database keeps only its
// SHA-256 (dazavud.waiter_token), so every instance that shares the local
// database accepts every token, and a copy of that table signs nobody in.
//
//   const auto waiter = waiter_signin::verify(5, typed);     // nothing: refused
//   const auto issued = waiter_signin::sign_in(*waiter);      // the token, once
//   const auto again = waiter_signin::check(issued.token);    // a write's waiter

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/signed_in_waiter.hpp"

namespace dz::services::waiter_signin {

// DAZAVUD_WAITER_SIGNIN: "optional" (or empty, the default) lets a write
// without a token name its waiter as it always has; "required" refuses such a
// write and answers no password with the users.
enum class Mode { optional, required };

struct Settings {
    Mode mode = Mode::optional;
    std::chrono::minutes lifetime{60};  // DAZAVUD_WAITER_TOKEN_MINUTES, 1 to 1440
    // DAZAVUD_WAITER_CHECK_SECONDS, 0 to 30: how long this process takes a
    // checked token as valid without asking again (see check()).
    std::chrono::seconds checked_for{10};
};

// Reads both settings from the environment; raises dz::Error with a message
// naming the setting when one holds anything else. Called once at start-up.
[[nodiscard]] Settings settings_from_environment();
// The settings the process runs with (the defaults until configure()).
void configure(const Settings& settings);
[[nodiscard]] const Settings& settings() noexcept;
[[nodiscard]] inline bool required() noexcept { return settings().mode == Mode::required; }

// Whether the user with this code may work as a waiter and typed their
// password: one row in arqusuarios, not blocked (usubloq "S"), with mobile
// access (acessomobile "S"), and the password equal to senusu, or, when senusu
// is blank, its MD5 equal to senusumd5 (hexadecimal of either letter case).
// Nothing for every refusal alike; the comparisons take the same time
// whatever part differs. Raises StoreError when the store does not answer.
[[nodiscard]] std::optional<SignedInWaiter> verify(std::int32_t codusu, std::string_view senha);

// The local database cannot keep tokens now (not configured, or not answering).
class Unavailable : public Error {
  public:
    Unavailable();
};
// Whether the local database answers now, so tokens can be issued.
[[nodiscard]] bool available() noexcept;

struct Issued {
    std::string token;  // the secret: given to the device once, never logged
    SignedInWaiter waiter;
    std::chrono::seconds lifetime;  // from now
};

// A new token for a waiter verify() accepted. Raises Unavailable.
[[nodiscard]] Issued sign_in(const SignedInWaiter& waiter);

// A token's life starts again, after the user's row is read again: nothing
// when the token is unknown, expired or revoked, or the user may no longer
// sign in (the token is then revoked). Raises Unavailable.
[[nodiscard]] std::optional<Issued> renew(std::string_view token);

// Revokes the token (nothing happens to one unknown or already revoked).
// Raises Unavailable.
void sign_out(std::string_view token);

// The waiter of a valid token: known, neither expired nor revoked, its user
// still allowed to sign in; nothing otherwise (a user blocked since revokes
// it). Raises Unavailable when it cannot tell: the local database or the
// store does not answer and the cache does not hold the token. Answers from a per-process cache for
// Settings::checked_for after a check: a sign-out on another instance, or a user blocked in the
// back office, reaches this one that much later at most.
[[nodiscard]] std::optional<SignedInWaiter> check(std::string_view token);

// Empties the per-process cache of checked tokens.
void forget_checked() noexcept;

}  // namespace dz::services::waiter_signin
