// The server's socket-free request steps, fed from a buffer as the fuzzer feeds them.

#include "web/Exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>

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

TEST(ToWire, NoReasonOrFieldValueBreaksItsLineAndHeadKeepsTheLength) {
    Response response;
    response.status = 400;
    response.reason = "bad\r\nX-Injected: 1";
    response.headers.set("X-Echo", "a\r\nSet-Cookie: evil=1");
    response.cookies.push_back({"dtsessionid", "v\r\nX: y", "/", ""});
    response.body = "twelve bytes";
    const WireResponse wire = to_wire(response, true, /*head=*/true);
    EXPECT_EQ(wire.reason(), "bad  X-Injected: 1");
    EXPECT_EQ(wire["X-Echo"], "aSet-Cookie: evil=1");
    EXPECT_EQ(wire[http::field::set_cookie].find_first_of("\r\n"), std::string_view::npos);
    EXPECT_EQ(wire[http::field::content_length], "12");
    EXPECT_TRUE(wire.body().empty());
    EXPECT_TRUE(wire.keep_alive());
    EXPECT_FALSE(wire[http::field::date].empty());

    const WireResponse get = to_wire(response, false, /*head=*/false);
    EXPECT_EQ(get.body(), "twelve bytes");
    EXPECT_FALSE(get.keep_alive());
}

}  // namespace
}  // namespace dz::web::testing
