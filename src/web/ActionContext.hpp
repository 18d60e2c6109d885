#pragma once
// What an action sees: its bound path values, the request body, and the
// response it renders into. Binding failures throw the 400 binding error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "common/signed_in_waiter.hpp"
#include "web/Router.hpp"
#include "web/http_types.hpp"

namespace dz::web {

class LoginThrottle;

// Names why a write was refused before its action ran, on an answer that is
// otherwise the route's own failure answer. A refused write wrote nothing, so
// its Idempotency-Key is let go (Pipeline::run).
inline constexpr std::string_view kRefusalHeader = "X-Dazavud-Recusa";

class ActionContext {
  public:
    ActionContext(const Request& request, Response& response, const RouteMatch& match);

    // Path values by placeholder name. text() hands the value over unchanged;
    // integer() and floating() throw dz::MvcError (status 400) when it does not convert.
    [[nodiscard]] std::string text(std::string_view name) const;
    [[nodiscard]] std::int32_t integer(std::string_view name) const;
    [[nodiscard]] double floating(std::string_view name) const;

    [[nodiscard]] const std::string& body() const noexcept { return request_.body; }
    // The request's Content-Type header; empty when absent.
    [[nodiscard]] std::string_view content_type() const {
        return request_.headers.get("Content-Type");
    }
    [[nodiscard]] const Request& request() const noexcept { return request_; }

    // A service's answer text, sent unchanged as application/json;charset=utf-8
    // (empty text: empty body, status 200).
    void render_text(std::string text);
    // A record or list already written by the object writer; sent the same way.
    void render_record_json(std::string json);
    // A page of our own, as text/html;charset=utf-8.
    void render_html(std::string html);
    // An answer whose body goes on as the stream gives it, of the media type.
    void render_stream(std::string_view content_type, std::shared_ptr<StreamBody> stream);
    // A JSON answer of our own with its status (the sign-in routes).
    void render_json(int status, std::string json);
    // The route's own failure answer for a write refused before it ran, with
    // kRefusalHeader naming the reason.
    void render_refusal(std::string_view reason, std::string text);

    // The waiter a valid sign-in token named, set before a write's action
    // runs; null for a request without one. Owned by the caller of the action.
    [[nodiscard]] const SignedInWaiter* waiter() const noexcept { return waiter_; }
    void set_waiter(const SignedInWaiter* waiter) noexcept { waiter_ = waiter; }

    // What slows down password guessing, for an action that checks a
    // password; null where no pipeline runs the action (a test of it alone).
    [[nodiscard]] LoginThrottle* login_throttle() const noexcept { return login_throttle_; }
    void set_login_throttle(LoginThrottle* throttle) noexcept { login_throttle_ = throttle; }
    // A header of the answer beside what the render calls set.
    void set_header(std::string_view name, std::string value);

  private:
    [[nodiscard]] const std::string& value(std::string_view name) const;

    const Request& request_;
    Response& response_;
    const RouteMatch& match_;
    const SignedInWaiter* waiter_ = nullptr;
    LoginThrottle* login_throttle_ = nullptr;
};

// Locale-independent conversions of path values; throw dz::ConvertError.
// Integers follow the common grammar of dz::parse_int32.
using dz::parse_int32;
[[nodiscard]] double parse_float(std::string_view text);

}  // namespace dz::web
