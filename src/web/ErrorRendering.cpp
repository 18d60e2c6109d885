#include "web/ErrorRendering.hpp"

#include "common/json_text.hpp"

namespace dz::web {

std::string error_object(std::string_view classname, int status, std::string_view reasonstring,
                         std::string_view message) {
    json::ObjectWriter w;
    w.begin_object();
    w.key("classname").string(classname);
    w.key("detailedmessage").string("");
    w.key("apperrorcode").integer(0);
    w.key("items").begin_array().end_array();
    w.key("statuscode").integer(status);
    w.key("reasonstring").string(reasonstring);
    w.key("message").string(message);
    w.key("data").null();
    w.end_object();
    return w.take();
}

void render_action_error(Response& response, int status, std::string_view classname,
                         std::string_view message, std::string reason_phrase) {
    response.status = status;
    response.reason = std::move(reason_phrase);
    response.headers.set("Content-Type", std::string(kJsonContentType));
    response.body = error_object(classname, status, "error", message);
}

void render_engine_error(Response& response, const Request& request, int status,
                         std::string_view classname, std::string_view message,
                         std::string_view server_name) {
    // Appended piece by piece: GCC 12 at -O3 sees a false -Wrestrict in the
    // inlined operator+ chain that starts with a literal.
    std::string reason;
    reason.reserve(classname.size() + message.size() + 3);
    reason.append("[").append(classname).append("] ").append(message);
    const std::string accept = to_lower(request.headers.get("Accept"));
    response.status = status;
    response.reason = reason;
    if (accept.starts_with("text/html")) {
        std::string page = "<html><head><title>" + std::to_string(status) + " " + reason +
                           "</title></head><body><h1>" + std::string(server_name) + "</h1><h2>" +
                           std::to_string(status) + ": " + reason + "</h2></body></html>";
        // The reason carries nothing from the request, so it needs no HTML escaping.
        response.headers.set("Content-Type", std::string(kHtmlContentType));
        response.body = std::move(page);
    } else if (accept.starts_with("application/json")) {
        response.headers.set("Content-Type", std::string(kJsonContentType));
        response.body = error_object(classname, status, "", reason);
    } else {
        response.headers.set("Content-Type", std::string(kTextContentType));
        response.body =
            std::string(server_name) + "\r\nHTTP " + std::to_string(status) + ": " + reason;
    }
}

void render_unauthorized(Response& response, const Request& request, Unauthorized refused,
                         std::string_view server_name, std::string_view realm) {
    response.status = 401;
    response.reason.clear();
    if (refused == Unauthorized::scheme) {
        response.headers.set("Content-Type", std::string(kTextContentType));
        response.body = "Unsupported authorization scheme.";
        response.headers.set("WWW-Authenticate", "Basic");
        return;
    }
    if (refused == Unauthorized::metrics || refused == Unauthorized::admin) {
        response.headers.set("WWW-Authenticate", "Basic realm=\"" + std::string(realm) + "\"");
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.body = "credentials required\n";
        return;
    }
    if (istarts_with(request.headers.get("Accept"), "text/html")) {
        response.headers.set("Content-Type", std::string(kHtmlContentType));
        response.body = "<html><body><h1>401: Not authorized</h1><p>" + std::string(server_name) +
                        "</p></body></html>";
    } else {
        response.headers.set("Content-Type", std::string(kTextContentType));
        response.body = "401: Not authorized\r\n" + std::string(server_name);
    }
    std::string quoted;
    for (char c : realm) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    response.headers.set("WWW-Authenticate", "Basic realm='" + quoted + "'");
}

void render_too_many_logins(Response& response, const Request& request,
                            std::chrono::seconds retry_after, std::string_view server_name) {
    constexpr std::string_view kText = "429: Too many failed logins, try again later";
    response.status = 429;
    response.reason.clear();
    response.headers.set("Retry-After", std::to_string(retry_after.count()));
    std::string body;
    if (istarts_with(request.headers.get("Accept"), "text/html")) {
        response.headers.set("Content-Type", std::string(kHtmlContentType));
        body.append("<html><body><h1>").append(kText).append("</h1><p>");
        body.append(server_name).append("</p></body></html>");
    } else {
        response.headers.set("Content-Type", std::string(kTextContentType));
        body.append(kText).append("\r\n").append(server_name);
    }
    response.body = std::move(body);
}

Response fixed_text(int status, std::string body, std::string_view content_type) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::string(content_type));
    response.body = std::move(body);
    return response;
}

}  // namespace dz::web
