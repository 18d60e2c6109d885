#include "web/Exchange.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>
#include <utility>

#include "web/ErrorRendering.hpp"

namespace dz::web {

namespace http = boost::beast::http;

namespace {

// A reason phrase must stay on its status line: control characters become blanks.
std::string status_line_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

std::string header_safe(std::string_view text) {
    std::string out(text);
    std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
    return out;
}

Request request_head(const http::request<http::string_body>& message, Peer peer) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::string_view target = request.target;
    request.path = percent_decode(target.substr(0, target.find('?')));
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.peer_address = std::move(peer.address);
    request.peer_local = peer.local;
    return request;
}

}  // namespace

HeadStep on_head(Pipeline& pipeline, const WireParser& parser, Peer peer) {
    const auto& message = parser.get();
    HeadStep step;
    step.request = request_head(message, std::move(peer));
    step.head = message.method() == http::verb::head;
    step.keep_alive = message.keep_alive();
    step.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    step.answer = check_authorization_scheme(step.request);
    if (step.answer) return step;
    std::optional<std::uint64_t> declared;
    if (parser.content_length()) declared = *parser.content_length();
    auto admission = pipeline.admit(declared);
    step.answer = std::move(admission.answer);
    step.ticket = std::move(admission.ticket);
    return step;
}

std::optional<Response> check_authorization_scheme(const Request& request) {
    const auto header = request.headers.find("Authorization");
    if (!header || trim(*header).empty()) return std::nullopt;
    const std::string_view value = trim(*header);
    const std::string scheme = to_lower(value.substr(0, value.find(' ')));
    if (scheme == "basic" || scheme == "bearer") return std::nullopt;
    Response response = fixed_text(401, "Unsupported authorization scheme.");
    response.headers.set("WWW-Authenticate", "Basic");
    return response;
}

std::optional<Response> header_error_answer(boost::system::error_code error,
                                            std::size_t header_limit) {
    namespace asio_error = boost::asio::error;
    if (error == http::error::header_limit) {
        return fixed_text(431, "Request header fields too large (limit " +
                                   std::to_string(header_limit) + " bytes)");
    }
    if (error == boost::beast::error::timeout || error == http::error::end_of_stream ||
        error == asio_error::eof || error == asio_error::operation_aborted ||
        error == asio_error::connection_reset || error == asio_error::bad_descriptor) {
        return std::nullopt;
    }
    return fixed_text(400, "Malformed HTTP request");
}

WireResponse to_wire(Response response, bool keep_alive, bool head) {
    WireResponse out;
    out.version(11);
    out.result(static_cast<unsigned>(response.status));
    out.reason(status_line_safe(response.reason.empty() ? standard_reason(response.status)
                                                        : response.reason));
    for (const auto& [name, value] : response.headers.fields())
        out.insert(name, header_safe(value));
    if (!response.headers.find("Date")) out.set(http::field::date, http_date_now());
    for (const auto& cookie : response.cookies) {
        out.insert(http::field::set_cookie, header_safe(set_cookie_text(cookie)));
    }
    out.keep_alive(keep_alive);
    // A 304 has no body, and a Content-Length there would have to be the full file's.
    if (response.status != 304) out.content_length(response.body.size());
    // HEAD gets the length the body would have, but no body.
    if (!head) out.body() = std::move(response.body);
    return out;
}

}  // namespace dz::web
