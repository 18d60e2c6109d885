#include "web/Exchange.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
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
    request.over_tls = peer.tls;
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
    if (!step.answer) {
        std::optional<std::uint64_t> declared;
        if (parser.content_length()) declared = *parser.content_length();
        auto admission = pipeline.admit(declared);
        step.answer = std::move(admission.answer);
        step.ticket = std::move(admission.ticket);
    }
    if (step.answer) add_api_headers(step.request, *step.answer);
    return step;
}

std::optional<Response> check_authorization_scheme(const Request& request) {
    const auto header = request.headers.find("Authorization");
    if (!header || trim(*header).empty()) return std::nullopt;
    const std::string_view value = trim(*header);
    const std::string scheme = to_lower(value.substr(0, value.find(' ')));
    if (scheme == "basic" || scheme == "bearer") return std::nullopt;
    Response response;
    render_unauthorized(response, request, Unauthorized::scheme, {}, {});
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
    std::string& text = out.head;
    std::size_t size = 96;
    for (const auto& [name, value] : response.headers.fields())
        size += name.size() + value.size() + 4;
    text.reserve(size);
    const auto line = [&text](std::string_view name, std::string_view value) {
        text.append(name).append(": ");
        // A line break in a value would start a field of its own: dropped.
        if (value.find_first_of("\r\n") == std::string_view::npos) {
            text.append(value);
        } else {
            for (const char c : value) {
                if (c != '\r' && c != '\n') text.push_back(c);
            }
        }
        text.append("\r\n");
    };
    text.append("HTTP/1.1 ").append(std::to_string(response.status)).push_back(' ');
    text.append(status_line_safe(response.reason.empty() ? standard_reason(response.status)
                                                         : response.reason));
    text.append("\r\n");
    for (const auto& [name, value] : response.headers.fields()) {
        // The message's framing is written below, from the body and the connection.
        if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
            iequals(name, "Connection"))
            continue;
        line(name, value);
    }
    if (!response.headers.find("Date")) line("Date", http_date_now());
    for (const auto& cookie : response.cookies) line("Set-Cookie", set_cookie_text(cookie));
    if (!keep_alive) line("Connection", "close");
    // A 304 has no body, and a Content-Length there would have to be the full file's.
    if (response.stream) {
        line("Transfer-Encoding", "chunked");
    } else if (response.status != 304) {
        line("Content-Length", std::to_string(response.body.size()));
    }
    text.append("\r\n");
    // HEAD gets the length the body would have, but no body.
    if (!head) out.body = std::move(response.body);
    return out;
}

}  // namespace dz::web
