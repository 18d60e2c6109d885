// The server's socket-free request steps, fed from a buffer as the fuzzer feeds them.

#include "web/Exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_fixture.hpp"

namespace dz::web::testing {
namespace {

namespace http = boost::beast::http;

struct HeadCase {
    const char* name;
    const char* wire;  // a whole header
    int status;        // 0: admitted
    bool has_body;
    bool keep_alive_after_answer;
};

class OnHead : public ::testing::TestWithParam<HeadCase> {
  protected:
    SessionTable sessions_{0, 16};
};

TEST_P(OnHead, AnswersOnTheHeaderAloneOrAdmits) {
    const HeadCase& c = GetParam();
    (void)test_log_dir();
    auto pipeline = make_pipeline(EngineConfig{}, {}, Credentials{kUser, std::nullopt}, sessions_);
    WireParser parser;
    parser.body_limit(boost::none);  // as the server reads a header: the pipeline decides
    boost::beast::error_code ec;
    const std::string_view wire = c.wire;
    parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    ASSERT_TRUE(parser.is_header_done()) << ec.message();

    const HeadStep step = on_head(*pipeline, parser, {"192.0.2.7", false});
    EXPECT_EQ(step.answer ? step.answer->status : 0, c.status);
    EXPECT_EQ(step.has_body, c.has_body);
    EXPECT_EQ(step.keep_alive_after_answer(), c.keep_alive_after_answer);
    EXPECT_EQ(step.request.peer_address, "192.0.2.7");
    EXPECT_FALSE(step.request.peer_local);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnHead,
    ::testing::Values(
        HeadCase{"PlainGet", "GET /api/x HTTP/1.1\r\nHost: a\r\n\r\n", 0, false, true},
        HeadCase{"BearerAnyCase", "GET / HTTP/1.1\r\nAuthorization: bEaRer t\r\n\r\n", 0, false,
                 true},
        HeadCase{"DigestRefused", "GET / HTTP/1.1\r\nAuthorization: Digest x\r\n\r\n", 401, false,
                 true},
        HeadCase{"DeclaredTooLarge", "POST /api/x HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n", 413,
                 true, false},
        HeadCase{"DeclaredAtTheLimit", "POST /api/x HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n", 0,
                 true, false},
        HeadCase{"Chunked", "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true,
                 false},
        HeadCase{"CloseAsked", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(OnHeadRequest, DecodesThePathDropsTheQueryAndKeepsTheHeaders) {
    (void)test_log_dir();
    SessionTable sessions{0, 16};
    auto pipeline = make_pipeline(EngineConfig{}, {}, Credentials{kUser, std::nullopt}, sessions);
    WireParser parser;
    boost::beast::error_code ec;
    const std::string_view wire = "HEAD /api/produto/caf%C3%A9?x=1 HTTP/1.1\r\nX-A: b\r\n\r\n";
    parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    const HeadStep step = on_head(*pipeline, parser, {"127.0.0.1", true});
    EXPECT_FALSE(step.answer);
    EXPECT_TRUE(step.head);
    EXPECT_EQ(step.request.method, "HEAD");
    EXPECT_EQ(step.request.path, "/api/produto/caf\xC3\xA9");
    EXPECT_EQ(step.request.target, "/api/produto/caf%C3%A9?x=1");
    EXPECT_EQ(step.request.headers.get("x-a"), "b");
    EXPECT_TRUE(step.request.peer_local);

    pipeline->enter_shutdown();  // from now on every head gets 503
    const HeadStep late = on_head(*pipeline, parser, {"127.0.0.1", true});
    ASSERT_TRUE(late.answer);
    EXPECT_EQ(late.answer->status, 503);
}

TEST(HeaderErrorAnswer, OnlyAMalformedOrOversizedHeaderIsAnswered) {
    namespace asio_error = boost::asio::error;
    EXPECT_EQ(header_error_answer(http::error::header_limit, 16384)->status, 431);
    EXPECT_EQ(header_error_answer(http::error::header_limit, 16384)->body,
              "Request header fields too large (limit 16384 bytes)");
    EXPECT_EQ(header_error_answer(http::error::bad_method, 16384)->status, 400);
    EXPECT_EQ(header_error_answer(http::error::partial_message, 16384)->status, 400);
    for (const boost::system::error_code gone :
         {boost::system::error_code(boost::beast::error::timeout),
          boost::system::error_code(http::error::end_of_stream),
          boost::system::error_code(asio_error::eof),
          boost::system::error_code(asio_error::connection_reset)}) {
        EXPECT_FALSE(header_error_answer(gone, 16384)) << gone.message();
    }
}

// The bytes Beast's serializer wrote for a response, built field by field as
// the server built its message before it wrote the head itself.
std::string beast_bytes(const Response& response, bool keep_alive, bool head) {
    const auto safe = [](std::string text) {
        std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
        return text;
    };
    http::response<http::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(response.status));
    std::string reason(response.reason.empty() ? standard_reason(response.status)
                                               : std::string_view(response.reason));
    for (char& c : reason) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    message.reason(reason);
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, safe(value));
    for (const auto& cookie : response.cookies) {
        message.insert(http::field::set_cookie, safe(set_cookie_text(cookie)));
    }
    message.keep_alive(keep_alive);
    if (response.status != 304) message.content_length(response.body.size());
    if (!head) message.body() = response.body;
    std::ostringstream out;
    out << message;
    return out.str();
}

struct WireCase {
    const char* name;
    int status;
    const char* reason;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<Cookie> cookies;
    std::string body;
    bool keep_alive;
    bool head;
};

class ToWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(ToWire, WritesTheBytesBeastWrote) {
    const WireCase& c = GetParam();
    Response response;
    response.status = c.status;
    response.reason = c.reason;
    response.headers.add("Date", "Fri, 01 Jan 2027 06:00:00 GMT");
    for (const auto& [name, value] : c.fields) response.headers.add(name, value);
    response.cookies = c.cookies;
    response.body = c.body;
    const WireResponse wire = to_wire(response, c.keep_alive, c.head);
    EXPECT_EQ(wire.head + wire.body, beast_bytes(response, c.keep_alive, c.head));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToWire,
    ::testing::Values(
        WireCase{"json",
                 200,
                 "",
                 {{"Content-Type", std::string(kJsonContentType)}, {"Server", "dazavud"}},
                 {},
                 R"([{"id":1}])",
                 true,
                 false},
        WireCase{
            "closing", 503, "", {{"X-Echo", "a"}}, {}, "Server is shutting down", false, false},
        WireCase{
            "head_keeps_the_length", 200, "", {{"ETag", "\"x\""}}, {}, "twelve bytes", true, true},
        WireCase{"not_modified", 304, "", {{"ETag", "\"x\""}}, {}, "", true, false},
        WireCase{"cookies_and_custom_reason",
                 401,
                 "Login required",
                 {{"WWW-Authenticate", "Basic realm=\"r\""}},
                 {{"dtsessionid", "ABC", "/", ""}, {"b", "2", "", "Thu, 01 Jan 1970 00:00:00 GMT"}},
                 "{}",
                 true,
                 false},
        WireCase{"no_line_breaks",
                 400,
                 "bad\r\nX-Injected: 1",
                 {{"X-Echo", "a\r\nSet-Cookie: evil=1"}},
                 {{"dtsessionid", "v\r\nX: y", "/", ""}},
                 "twelve bytes",
                 true,
                 false},
        WireCase{"empty_body", 204, "", {}, {}, "", true, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ToWireDate, AddedWhenTheResponseHasNone) {
    Response response;
    response.body = "x";
    const WireResponse wire = to_wire(response, true, false);
    const auto at = wire.head.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos) << wire.head;
    EXPECT_EQ(wire.head.find("\r\n", at + 2) - at - 2, std::string_view("Date: ").size() + 29)
        << wire.head;
    EXPECT_TRUE(wire.head.ends_with("\r\nContent-Length: 1\r\n\r\n")) << wire.head;
}

}  // namespace
}  // namespace dz::web::testing
