#pragma once
// The request and response as the rest of the server sees them. Beast and Asio
// stay behind HttpServer; everything above works on these small values.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace dz::web {

// The common text helpers under the names the web layer calls them by: field
// names and route literals compare without letter case, values trim blanks.
using dz::iequals;
using dz::istarts_with;
using dz::to_lower;
using dz::trim;

// Header fields in arrival order; lookup ignores the letter case of the name.
class Headers {
  public:
    void add(std::string name, std::string value) {
        fields_.emplace_back(std::move(name), std::move(value));
    }
    void set(std::string_view name, std::string value);
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
    [[nodiscard]] std::string_view get(std::string_view name) const {
        return find(name).value_or(std::string_view{});
    }
    void remove(std::string_view name);
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const noexcept {
        return fields_;
    }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The Content-Type of the answers we render.
inline constexpr std::string_view kJsonContentType = "application/json;charset=utf-8";
// Whether a Content-Type value names JSON (application/json, any parameters,
// any letter case).
[[nodiscard]] bool is_json_media_type(std::string_view content_type) noexcept;
inline constexpr std::string_view kHtmlContentType = "text/html;charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain;charset=utf-8";

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string path;    // percent-decoded path, without the query
    std::string target;  // the raw request target
    Headers headers;
    std::string body;
    std::string peer_address;  // the connection's own peer, never a header
    bool peer_local = false;   // loopback peer (127.0.0.1, ::1, ::ffff:127.0.0.1)
    bool over_tls = false;     // came in on the HTTPS listener

    // Whether the client itself is on this machine: a loopback peer that is
    // not a proxy passing on someone else's request (X-Forwarded-For or
    // Forwarded), since a balancer beside the server makes every device look
    // local. Only the local-only answers ask, so other requests pay nothing.
    [[nodiscard]] bool local_client() const {
        return peer_local && !headers.find("X-Forwarded-For") && !headers.find("Forwarded");
    }
    // Who sent the request, for counting its failed logins: behind a balancer
    // on this machine (a loopback peer) the address the balancer names last
    // in X-Forwarded-For, so that one client's guesses do not lock out every
    // device behind it; otherwise, and for a value that is no address, the
    // peer itself. A remote peer's X-Forwarded-For is never believed.
    [[nodiscard]] std::string_view client_address() const noexcept;
};

struct Cookie {
    std::string name;
    std::string value;
    std::string path = "/";
    std::string expires;  // HTTP date; empty for a session cookie
    bool secure = false;  // sent back over HTTPS only
};

// The body of an answer that goes on after its head (server-sent events): the
// server writes each piece next() gives as one chunk, on the request's fiber,
// until next() gives nothing or the client goes away.
class StreamBody {
  public:
    StreamBody() = default;
    StreamBody(const StreamBody&) = delete;
    StreamBody& operator=(const StreamBody&) = delete;
    StreamBody(StreamBody&&) = delete;
    StreamBody& operator=(StreamBody&&) = delete;
    virtual ~StreamBody() = default;
    // The next piece, waited for (suspended on a fiber); nothing ends the body.
    [[nodiscard]] virtual std::optional<std::string> next() = 0;
    // Makes a next() that waits, and every later one, give nothing soon; from
    // any thread (the server is stopping).
    virtual void interrupt() noexcept = 0;
};

struct Response {
    int status = 200;
    std::string reason;  // empty: the standard phrase of the status
    Headers headers;
    std::vector<Cookie> cookies;
    std::string body;
    // Set: the body is this stream, sent chunked after the head (body unused).
    std::shared_ptr<StreamBody> stream;
};

// The standard reason phrase of a status ("OK", "Not Found", ...).
[[nodiscard]] std::string_view standard_reason(int status) noexcept;

// Percent-decodes a URL text; malformed escapes are kept as they are.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Current time as an HTTP date (RFC 7231 IMF-fixdate).
[[nodiscard]] std::string http_date_now();

// The Set-Cookie field value of a cookie: always HttpOnly and SameSite=Strict
// (no script reads it, no other site's page sends it), Secure when asked.
[[nodiscard]] std::string set_cookie_text(const Cookie& cookie);

}  // namespace dz::web
