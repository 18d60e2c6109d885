#pragma once
// The two middlewares of the pipeline: response compression and HTTP Basic
// authentication with its session cookie.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/LoginThrottle.hpp"
#include "web/Router.hpp"
#include "web/Sessions.hpp"
#include "web/http_types.hpp"

namespace dz::web {

// One request as the middlewares see it.
struct RequestContext {
    const Request& request;
    Response& response;
    const Route* route = nullptr;
    bool controller_rendered = false;  // the body is an action's or an action error's
};

class Middleware {
  public:
    virtual ~Middleware() = default;
    // Returns true when the middleware answered the request itself: no action runs.
    virtual bool before_action(RequestContext& /*context*/) { return false; }
    virtual void after_routing(RequestContext& /*context*/) {}
};

class CompressionMiddleware final : public Middleware {
  public:
    explicit CompressionMiddleware(std::size_t threshold) : threshold_(threshold) {}
    void after_routing(RequestContext& context) override;

  private:
    std::size_t threshold_;
};

// The one user name and password; the password has no built-in value, so
// without it no login succeeds.
struct Credentials {
    std::string user_name = "varentis";
    std::optional<std::string> password;

    // DAZAVUD_HTTP_USER (default "varentis") and DAZAVUD_HTTP_PASSWORD.
    [[nodiscard]] static Credentials from_environment();
    // The admin page's: user "admin", password DAZAVUD_ADMIN_PASSWORD (none when unset or empty).
    [[nodiscard]] static Credentials admin_from_environment();
    // Exact comparison of both, in time independent of where they differ.
    [[nodiscard]] bool valid(std::string_view user, std::string_view password) const noexcept;
};

// Splits an Authorization value "Basic <base64>" into user name and password:
// exactly two pieces around ":", or nothing.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_basic_authorization(
    std::string_view header);

// Decodes standard Base64 (padding optional, blanks refused); nothing on a bad text.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// Basic credentials go through the login throttle: an attempt from an address
// with failures behind it waits before it is verified, one from a locked-out
// address is answered 429 unverified. A live session cookie passes unthrottled.
class BasicAuthMiddleware final : public Middleware {
  public:
    BasicAuthMiddleware(Credentials credentials, std::string realm, std::string server_name,
                        SessionTable& sessions, LoginThrottle& throttle);
    bool before_action(RequestContext& context) override;

  private:
    Credentials credentials_;
    std::string realm_;
    std::string server_name_;
    SessionTable& sessions_;
    LoginThrottle& throttle_;
};

// The admin page's user (Credentials::admin_from_environment) and its challenge's realm.
inline constexpr std::string_view kAdminUser = "admin";
inline constexpr std::string_view kAdminRealm = "Dazavud Admin";

inline constexpr std::string_view kSessionCookie = "dtsessionid";

// The value of one cookie of the request's Cookie header; empty when absent.
[[nodiscard]] std::string cookie_value(const Request& request, std::string_view name);

}  // namespace dz::web
