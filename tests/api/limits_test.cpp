// Hostile requests over real HTTP against the product's pipeline and routes:
// sizes at and past the limit, lengths that lie, oversized and too many header
// fields, deep JSON, bytes that are not UTF-8. Each gets a clear HTTP error (or
// a closed connection), and the server keeps answering other clients.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "host/uWebDazavud.hpp"
#include "support/http_client.hpp"
#include "web/HttpServer.hpp"

namespace dz::api {
namespace {

using dz::test::HttpClient;

constexpr const char* kPassword = "L1mits-Pw!7";
// 5 * 1024 * 1024 bytes, the 5120 KiB that the refusal messages below quote. It must equal the
// server's max_request_size, or the cases at and just past the limit test nothing.
constexpr std::size_t kLimit = 5242880;

std::string auth() { return dz::test::basic_authorization("varentis", kPassword); }

// Builds a whole request head, including the blank line that ends it. extra must be empty or made
// of complete lines that each end in CRLF, because the final CRLF here is what closes the head.
std::string head(std::string_view method, std::string_view target, const std::string& extra = {}) {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: t\r\nAuthorization: " + auth() + "\r\n" + extra + "\r\n";
}

std::string with_body(std::string_view method, std::string_view target, const std::string& body,
                      const std::string& extra = {}) {
    // The declared length is the real size of the body, so a case that wants a false length must
    // call head() with its own Content-Length.
    return head(method, target, extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
}

// A JSON object of exactly n bytes whose "codmesa" cannot bind, so the route
// answers from the binding alone and never reaches the store.
std::string item_body(std::size_t n) {
    // The fixed parts take 22 and 2 bytes, so n must be at least 24; a smaller n would wrap the
    // unsigned subtraction in the filler length. For kLimit the filler is 5242856 bytes.
    const std::string start = R"({"codmesa":1.5,"obs":")";
    const std::string end = R"("})";
    return start + std::string(n - start.size() - end.size(), 'x') + end;
}

// Encodes total bytes as an HTTP chunked body in chunks of at most piece bytes. piece must not be
// zero, or the loop would never advance. With kLimit + 1 and 1 MiB pieces it yields five full
// chunks and a sixth of a single byte.
std::string chunked(std::size_t total, std::size_t piece) {
    std::string out;
    char size_line[32];
    for (std::size_t sent = 0; sent < total; sent += piece) {
        const std::size_t n = std::min(piece, total - sent);
        // Chunk sizes are written in hexadecimal, so 4096 becomes "1000". The buffer has room for
        // the 16 digits of a 64-bit size, the CRLF and the terminator.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out += size_line + std::string(n, 'y') + "\r\n";
    }
    // The chunk of size zero marks the end of the body.
    return out + "0\r\n\r\n";
}

// One row of the table. The request is a function, so the bodies of several megabytes are built
// when their case runs and not while the tests are being registered.
struct LimitCase {
    const char* label;
    std::function<std::string()> request;
    int status;                  // 0: the server closes without an answer
    const char* body_part = "";  // a piece of the answer's body
    bool closes = false;         // the connection ends after the answer
};

// All cases share one controller and one server, so whatever damage a request did would also show
// in the cases that run after it.
class Limits : public ::testing::TestWithParam<LimitCase> {
  protected:
    static void SetUpTestSuite() {
        web_ = new host::TWebDazavud(web::Credentials{"varentis", std::string(kPassword)});
        web::ServerOptions options;
        options.port = 0;
        server_ = new web::HttpServer(web_->pipeline(), options);
        server_->start();
    }
    static void TearDownTestSuite() {
        // The server goes first because it was built on the pipeline that web_ owns.
        delete server_;
        delete web_;
    }
    static std::uint16_t port() { return server_->bound_port(); }

    static host::TWebDazavud* web_;
    static web::HttpServer* server_;
};

host::TWebDazavud* Limits::web_ = nullptr;
web::HttpServer* Limits::server_ = nullptr;

// Sends one raw request, checks the answer or the bare close, then proves with a second connection
// that the server still serves.
TEST_P(Limits, ClearAnswerAndTheServerGoesOn) {
    const LimitCase& c = GetParam();
    HttpClient client(port());
    try {
        client.send_raw(c.request());
    } catch (const std::runtime_error&) {
        // The server may stop reading once it has answered; the answer still counts.
    }
    const auto response = client.read_response(std::chrono::seconds(20));
    // Two things are needed here: no response arrived, and the peer really closed. A server that
    // merely hung would fail the second.
    if (c.status == 0) {
        EXPECT_FALSE(response.has_value());
        EXPECT_TRUE(client.peer_closed());
    } else {
        // Fatal because the lines below dereference the response.
        ASSERT_TRUE(response.has_value()) << c.label;
        EXPECT_EQ(response->status, c.status) << c.label << ": " << response->body.substr(0, 300);
        // An empty body_part is found at position 0 of any body, so such a row checks the status
        // alone.
        EXPECT_NE(response->body.find(c.body_part), std::string::npos)
            << c.label << ": " << response->body.substr(0, 300);
        // Only rows that ask for a close are checked for it; a false value does not claim that the
        // connection stays open.
        if (c.closes) {
            EXPECT_TRUE(client.peer_closed(std::chrono::seconds(10))) << c.label;
        }
    }

    // Another client is served as usual, at once.
    HttpClient other(port());
    const auto index = other.request("GET", "/api", {{"Authorization", auth()}});
    EXPECT_EQ(index.status, 200) << c.label;
}

// The rows keep c_str() pointers into these two strings, so they must live as long as the tests
// do; as locals they would leave the pointers dangling. The (1) text answers a declared length
// over the limit, the (2) text a chunked body that grows past it.
const std::string kTooLarge1 = "Request size exceeded the max allowed size [5120 KiB] (1)";
const std::string kTooLarge2 = "Request size exceeded the max allowed size [5120 KiB] (2)";

INSTANTIATE_TEST_SUITE_P(
    Hostile, Limits,
    ::testing::Values(
        LimitCase{"body_of_exactly_5_MiB_is_read_and_bound",
                  [] { return with_body("POST", "/api/pedido/additem", item_body(kLimit)); }, 500,
                  R"("message":"Invalid class typecast for property \"codmesa\")"},
        LimitCase{"one_byte_more_is_refused_on_the_header",
                  [] { return with_body("POST", "/api/pedido/additem", item_body(kLimit + 1)); },
                  413, kTooLarge1.c_str(), true},
        LimitCase{
            "declared_10_GiB_without_a_body",
            [] { return head("POST", "/api/pedido/additem", "Content-Length: 10737418240\r\n"); },
            413, kTooLarge1.c_str(), true},
        LimitCase{"declared_length_beyond_64_bits",
                  [] {
                      // 23 digits do not fit in 64 bits, so the length cannot even be read and the
                      // answer is 400. The 10 GiB of the case above does fit, and is refused as
                      // too large with 413.
                      return head("POST", "/api/pedido/additem",
                                  "Content-Length: 99999999999999999999999\r\n");
                  },
                  400, "Malformed HTTP request", true},
        LimitCase{"chunked_body_over_the_limit",
                  [] {
                      return head("POST", "/api/pedido/additem", "Transfer-Encoding: chunked\r\n") +
                             chunked(kLimit + 1, std::size_t{1024} * 1024);
                  },
                  413, kTooLarge2.c_str(), true},
        LimitCase{"chunked_body_in_many_tiny_chunks_over_the_limit",
                  [] {
                      // 1280 chunks of 4096 bytes make exactly the limit, and a last chunk of 10
                      // bytes crosses it. No single chunk is large, so the server has to add them
                      // up.
                      return head("POST", "/api/pedido/additem", "Transfer-Encoding: chunked\r\n") +
                             chunked(kLimit + 10, 4096);
                  },
                  413, kTooLarge2.c_str(), true},
        LimitCase{"chunk_size_beyond_64_bits",
                  [] {
                      // Twenty F digits are an 80-bit size. The head has already ended, so this
                      // line is the start of the body.
                      return head("POST", "/api/pedido/additem", "Transfer-Encoding: chunked\r\n") +
                             "FFFFFFFFFFFFFFFFFFFF\r\nabc";
                  },
                  0},
        LimitCase{"one_header_field_of_20_KiB",
                  [] {
                      return head("GET", "/api",
                                  "X-Big: " + std::string(std::size_t{20} * 1024, 'h') + "\r\n");
                  },
                  431, "Request header fields too large", true},
        LimitCase{"four_thousand_header_fields",
                  [] {
                      std::string fields;
                      // Each field is tiny, but together they come to 42890 bytes, so this tests
                      // the total where the case above tests one long field.
                      for (int i = 0; i < 4000; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
                      return head("GET", "/api", fields);
                  },
                  431, "Request header fields too large", true},
        LimitCase{
            "request_target_of_64_KiB",
            [] { return head("GET", "/api/usuario/" + std::string(std::size_t{64} * 1024, 'u')); },
            431, "Request header fields too large", true},
        LimitCase{"json_nested_100000_deep",
                  [] {
                      // A parser that recursed once per bracket without a depth limit could
                      // exhaust its stack on this input and take the whole process down.
                      return with_body(
                          "POST", "/api/pedido/additem",
                          R"({"obs":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
                  },
                  500, R"("classname":"")"},
        LimitCase{"json_nested_objects_in_a_text_field",
                  [] {
                      // Wraps the number 1 in 5000 objects and closes each of them, so the JSON is
                      // well formed and only its depth and its type are unusual for the field.
                      std::string nested;
                      for (int i = 0; i < 5000; ++i) nested += R"({"a":)";
                      nested += "1";
                      for (int i = 0; i < 5000; ++i) nested += "}";
                      return with_body("POST", "/api/pedido/incluirpreferencia",
                                       R"({"descricao":)" + nested + "}");
                  },
                  500, R"("classname":"")"},
        LimitCase{"invalid_utf8_in_a_json_body",
                  [] {
                      // The bytes FF and FE occur nowhere in valid UTF-8, whatever surrounds them.
                      return with_body("POST", "/api/pedido/incluirpreferencia",
                                       "{\"descricao\":\"\xff\xfe\"}");
                  },
                  500, R"("classname":"")"},
        LimitCase{"invalid_utf8_percent_encoded_in_an_integer_path_value",
                  [] { return head("GET", "/api/pedido/situacaomesa/%FF%C3"); }, 400,
                  R"("statuscode":400)"},
        LimitCase{"invalid_utf8_raw_in_the_path",
                  [] { return head("GET", "/api/pedido/situacaomesa/\xff\xc3"); }, 400, ""},
        LimitCase{
            "invalid_utf8_in_header_values",
            [] { return head("GET", "/api", "X-Name: \xff\xfe\x80\r\nAccept-Encoding: \xc3\r\n"); },
            200, "API RESTFULL"},
        LimitCase{"invalid_utf8_credentials",
                  [] {
                      // Written out instead of using head(), which would add the valid credential
                      // as a second Authorization line.
                      return std::string("GET /api HTTP/1.1\r\nHost: t\r\nAuthorization: ") +
                             dz::test::basic_authorization("\xff\xfe", "\xc3") + "\r\n\r\n";
                  },
                  401, "401: Not authorized"},
        LimitCase{"nul_byte_in_a_header_value",
                  [] { return head("GET", "/api", std::string("X-Nul: a\0b\r\n", 11)); }, 400,
                  "Malformed HTTP request", true}),
    [](const ::testing::TestParamInfo<LimitCase>& param_info) {
        // GoogleTest uses the label as part of the test's name, so labels must be unique and hold
        // only letters, digits and underscores.
        return std::string(param_info.param.label);
    });

}  // namespace
}  // namespace dz::api
