#include "web/Middlewares.hpp"

#include <cstdlib>

#include "common/metrics.hpp"
#include "common/text.hpp"
#include "web/Compression.hpp"
#include "web/ErrorRendering.hpp"
#include "web/ServerLog.hpp"

namespace dz::web {

void CompressionMiddleware::after_routing(RequestContext& context) {
    Response& response = context.response;
    // The pipeline's own fixed texts are never compressed, only what the controller rendered.
    if (!context.controller_rendered || response.body.size() <= threshold_) return;
    const auto encoding = choose_encoding(context.request.headers.get("Accept-Encoding"));
    if (!encoding) return;
    response.body = compress(response.body, *encoding);
    response.headers.set("Content-Encoding", std::string(encoding_name(*encoding)));
}

Credentials Credentials::from_environment() {
    Credentials credentials;
    if (const char* user = std::getenv("DAZAVUD_HTTP_USER"); user != nullptr && *user != '\0') {
        credentials.user_name = user;
    }
    if (const char* password = std::getenv("DAZAVUD_HTTP_PASSWORD");
        password != nullptr && *password != '\0') {
        credentials.password = std::string(password);
    }
    return credentials;
}

Credentials Credentials::admin_from_environment() {
    Credentials credentials;
    credentials.user_name = std::string(kAdminUser);
    if (const char* password = std::getenv("DAZAVUD_ADMIN_PASSWORD");
        password != nullptr && *password != '\0') {
        credentials.password = std::string(password);
    }
    return credentials;
}

namespace {

int base64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A request without credentials is no login (a browser asks first without
// them), so only credentials that were sent and refused are logged; never the
// password, and the user name escaped like every log value.
void log_failed_login(const Request& request, const std::string& who) {
    log::warn("Login failed " + who + " [" + request.peer_address + "] on " + request.method + ":" +
              request.path);
}

// One line per lockout, beside the failure that caused it; never the password.
void log_lockout(const Request& request, const std::string& user, std::chrono::seconds lockout) {
    std::string line;
    line.append("Login locked out [").append(request.client_address()).append("] for ");
    line.append(std::to_string(lockout.count()))
        .append(" s after failed logins, the last for user \"");
    line.append(user).append("\"");
    log::warn(line);
}

}  // namespace

bool Credentials::valid(std::string_view user, std::string_view given_password) const noexcept {
    if (!password) return false;
    const bool user_ok = constant_time_equals(user, user_name);
    const bool password_ok = constant_time_equals(given_password, *password);
    return user_ok && password_ok;
}

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> parse_basic_authorization(
    std::string_view header) {
    if (!istarts_with(header, "Basic ")) return std::nullopt;
    const auto decoded = base64_decode(trim(header.substr(6)));
    if (!decoded) return std::nullopt;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos || decoded->find(':', colon + 1) != std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::string cookie_value(const Request& request, std::string_view name) {
    for (const auto& [field, value] : request.headers.fields()) {
        if (!iequals(field, "Cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, semi));
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                return std::string(trim(pair.substr(eq + 1)));
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return {};
}

BasicAuthMiddleware::BasicAuthMiddleware(Credentials credentials, std::string realm,
                                         std::string server_name, SessionTable& sessions,
                                         LoginThrottle& throttle)
    : credentials_(std::move(credentials)),
      realm_(std::move(realm)),
      server_name_(std::move(server_name)),
      sessions_(sessions),
      throttle_(throttle) {}

bool BasicAuthMiddleware::before_action(RequestContext& context) {
    const Request& request = context.request;
    Response& response = context.response;
    const bool tls = request.over_tls;

    // A live session authenticates without reading Authorization.
    const std::string cookie = cookie_value(request, kSessionCookie);
    if (!cookie.empty() && sessions_.resume(cookie)) {
        response.cookies.push_back({std::string(kSessionCookie), cookie, "/", "", tls});
        return false;
    }

    const std::string_view header = request.headers.get("Authorization");
    if (auto pair = parse_basic_authorization(header)) {
        // Decided, and waited out, before the credentials are compared: a
        // client that gives up on a slow answer learns nothing from it.
        auto attempt = throttle_.admit(request.client_address(), pair->first);
        if (attempt.refused()) {
            render_too_many_logins(response, request, attempt.retry_after(), server_name_);
            return true;
        }
        if (credentials_.valid(pair->first, pair->second)) {
            attempt.succeeded();
            response.cookies.push_back(
                {std::string(kSessionCookie), sessions_.start(), "/", "", tls});
            return false;
        }
        log_failed_login(request, "for user \"" + pair->first + "\"");
        if (attempt.failed()) log_lockout(request, pair->first, throttle_.limits().lockout);
    } else if (!trim(header).empty()) {
        // Not a guess at a password: refused as before, counted, not throttled.
        metrics::add(metrics::login().failed);
        log_failed_login(request, "with credentials that are not Basic user:password");
    }

    render_unauthorized(response, request, Unauthorized::credentials, server_name_, realm_);
    // Tell the client to drop its session cookie, and forget the session.
    response.cookies.clear();
    response.cookies.push_back({std::string(kSessionCookie), guid_text() + "invalid" + guid_text(),
                                "/", "Thu, 01 Jan 1970 00:00:00 GMT", tls});
    if (!cookie.empty()) sessions_.remove(cookie);
    return true;
}

}  // namespace dz::web
