#pragma once
// Every answer the server makes about a failure is rendered here, so no two
// places disagree about bodies, content types or reason phrases.

#include <chrono>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace dz::web {

// The error object: classname, detailedmessage, apperrorcode, items, statuscode,
// reasonstring, message, data, in that order.
[[nodiscard]] std::string error_object(std::string_view classname, int status,
                                       std::string_view reasonstring, std::string_view message);

// A failure escaping an action, rendered by the controller as the error object
// with the JSON content type, whatever the client accepts.
void render_action_error(Response& response, int status, std::string_view classname,
                         std::string_view message, std::string reason_phrase);

// A failure answered by the engine when no controller exists (no route): reason
// "[class] message", body chosen by the Accept header.
void render_engine_error(Response& response, const Request& request, int status,
                         std::string_view classname, std::string_view message,
                         std::string_view server_name);

// What a 401 refuses; each keeps the body and challenge its clients know.
enum class Unauthorized {
    credentials,  // the API's Basic authentication: body by Accept, realm in single quotes
    scheme,       // an Authorization scheme other than Basic and Bearer, on the header alone
    metrics,      // the metrics page asked from another machine without its credential
    admin,        // the admin page asked without the admin credential: the same plain challenge
};
// Every 401 the server answers.
void render_unauthorized(Response& response, const Request& request, Unauthorized refused,
                         std::string_view server_name, std::string_view realm);

// 429 to a login from an address with too many failed logins, refused without
// its credentials being verified: Retry-After in whole seconds, body by Accept
// as the 401's.
void render_too_many_logins(Response& response, const Request& request,
                            std::chrono::seconds retry_after, std::string_view server_name);

// A fixed text answer of the pipeline or the HTTP layer (413, 500, 503, ...).
[[nodiscard]] Response fixed_text(int status, std::string body,
                                  std::string_view content_type = kTextContentType);

}  // namespace dz::web
