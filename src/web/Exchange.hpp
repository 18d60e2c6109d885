#pragma once
// The socket-free course of one request, in the order the server runs it, on
// the request's fiber. The connection code in HttpServer.cpp only moves bytes
// between the socket and these steps; the HTTP fuzzer and the tests feed them
// from a buffer, so they exercise the code that serves. One numbering for the
// whole course (docs/life-of-a-request.md):
//
//   1.     the header, read by the server; on_head() makes it our Request and
//          checks the Authorization scheme;
//   2-4.   Pipeline::admit(): in-flight cap, shutdown state, declared size. An
//          answer here means the body is never read;
//   5.     the body, read by the server, at most Pipeline::max_request_size()
//          bytes; past that, Pipeline::body_too_large() is the answer;
//   6-15.  Pipeline::serve(): the route and its waits, the pipeline's steps,
//          the count;
//   then   to_wire(): our Response as the message the server writes back.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "web/Pipeline.hpp"
#include "web/http_types.hpp"

namespace dz::web {

using WireParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// An answer as it goes on the wire: the status line and the header fields with
// their blank line, then the body. Written as the two buffers they are.
struct WireResponse {
    std::string head;
    std::string body;
};

// The connection's own peer: never taken from a header.
struct Peer {
    std::string address;  // IPv4-mapped IPv6 addresses shown as IPv4
    bool local = false;   // loopback
    bool tls = false;     // the HTTPS listener
};

struct HeadStep {
    Request request;                 // everything but the body
    std::optional<Response> answer;  // set: write it; the body is never read
    InFlightTicket ticket;           // hold until the answer is written
    bool head = false;               // HEAD: the answer's length, but no body
    bool keep_alive = false;         // what the client asked for
    bool has_body = false;           // a body follows the header (declared or chunked)

    // After an answer given on the header alone, the connection can serve another
    // request only if no unread body is in the way.
    [[nodiscard]] bool keep_alive_after_answer() const noexcept { return keep_alive && !has_body; }
};

// Steps 1 to 4, on a parser whose header is done.
[[nodiscard]] HeadStep on_head(Pipeline& pipeline, const WireParser& parser, Peer peer);

// The HTTP layer's own check of the Authorization scheme: Basic and Bearer (any
// letter case) go on into the pipeline; any other scheme is answered here (401).
[[nodiscard]] std::optional<Response> check_authorization_scheme(const Request& request);

// A header that could not be read: 431 past the header limit, 400 when it is
// malformed, nothing when the connection ended or timed out (no one to answer).
[[nodiscard]] std::optional<Response> header_error_answer(boost::system::error_code error,
                                                          std::size_t header_limit);

// The answer as written. Takes the response by value: its body is moved into the message, never
// copied. Reason phrase and field values lose what would break their line. The
// framing fields (Content-Length, Connection, Transfer-Encoding) are written
// from the body and keep_alive, never taken from the response's fields; a
// response with a stream is framed chunked, its chunks written by the server.
[[nodiscard]] WireResponse to_wire(Response response, bool keep_alive, bool head);

}  // namespace dz::web
