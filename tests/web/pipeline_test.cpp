// The pipeline's own answers over real loopback HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "support/inflate.hpp"
#include "support/param_name.hpp"
#include "web/ServerLog.hpp"

namespace dz::web::testing {
namespace {

using dz::test::basic_authorization;
using dz::test::HttpClient;
using dz::test::HttpResponse;
using dz::test::inflate_all;

class PipelineHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static HttpResponse get(const std::string& target, const dz::test::HeaderList& headers = {}) {
        HttpClient client(server_->port());
        return client.request("GET", target, headers);
    }
    static HttpResponse authed(const std::string& method, const std::string& target,
                               dz::test::HeaderList headers = {}, const std::string& body = {}) {
        headers.emplace_back("Authorization", server_->auth());
        HttpClient client(server_->port());
        return client.request(method, target, headers, body);
    }

    static TestServer* server_;
};

TestServer* PipelineHttp::server_ = nullptr;

std::string session_cookie(const HttpResponse& response) {
    for (const auto& cookie : response.all("Set-Cookie")) {
        if (cookie.rfind("dtsessionid=", 0) == 0) return cookie.substr(12, cookie.find(';') - 12);
    }
    return {};
}

struct AuthCase {
    const char* name;
    std::string authorization;  // empty: no header
    int status;
    const char* body_start;
};

class AuthorizationHeader : public PipelineHttp, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthorizationHeader, DecidesTheAnswer) {
    const auto& c = GetParam();
    dz::test::HeaderList headers{{"Accept", "application/json"}};
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    const HttpResponse r = get("/api/echo/hi", headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0U) << c.name << ": " << r.body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizationHeader,
    ::testing::Values(
        AuthCase{"right", basic_authorization(kUser, kGoodPassword), 200, "hi"},
        AuthCase{"lower scheme",
                 "basic " + dz::test::base64(std::string(kUser) + ":" + kGoodPassword), 200, "hi"},
        AuthCase{"upper scheme",
                 "BASIC " + dz::test::base64(std::string(kUser) + ":" + kGoodPassword), 200, "hi"},
        AuthCase{"none", "", 401, "401: Not authorized\r\nDazavud Web"},
        AuthCase{"no colon", "Basic " + dz::test::base64("varentis"), 401, "401: Not authorized"},
        AuthCase{"bad base64", "Basic %%%%", 401, "401: Not authorized"},
        AuthCase{"colon in password", basic_authorization(kUser, std::string(kGoodPassword) + ":x"),
                 401, "401"},
        AuthCase{"user case", basic_authorization("Varentis", kGoodPassword), 401,
                 "401: Not authorized"},
        AuthCase{"wrong password", basic_authorization(kUser, "nope"), 401, "401: Not authorized"},
        AuthCase{"bearer", "Bearer abc.def.ghi", 401, "401: Not authorized"},
        AuthCase{"bearer any case", "bEaReR x", 401, "401: Not authorized"},
        AuthCase{"digest", "Digest username=\"x\"", 401, "Unsupported authorization scheme."},
        AuthCase{"negotiate", "Negotiate abc", 401, "Unsupported authorization scheme."}),
    [](const auto& row) { return dz::test::name_part(row.param.name); });

TEST_F(PipelineHttp, UnauthorizedAnswerInvalidatesTheSessionCookie) {
    const HttpResponse r = get("/api/echo/hi", {{"Accept", "application/json"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0U);
    EXPECT_EQ(r.body, "401: Not authorized\r\nDazavud Web");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm='Dazavud Web REALM'");
    const auto cookies = r.all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1U);
    EXPECT_NE(cookies[0].find("invalid"), std::string::npos);
    EXPECT_NE(cookies[0].find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
    EXPECT_NE(cookies[0].find("Path=/"), std::string::npos);
    EXPECT_EQ(r.header("X-Powered-By"), "DMVCFramework 3.2.3-radium-beta");

    const HttpResponse html = get("/api/echo/hi", {{"Accept", "TEXT/HTML"}});
    EXPECT_EQ(html.header("Content-Type").rfind("text/html", 0), 0U);
    EXPECT_EQ(html.body,
              "<html><body><h1>401: Not authorized</h1><p>Dazavud Web</p></body></html>");
}

TEST_F(PipelineHttp, UnsupportedSchemeIsAnsweredBeforeThePipeline) {
    const HttpResponse r = get("/api/echo/hi", {{"Authorization", "Digest x"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unsupported authorization scheme.");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic");
    EXPECT_NE(r.header("Content-Type").find("charset=utf-8"), std::string::npos);
    EXPECT_FALSE(r.has_header("X-Powered-By"));
    EXPECT_FALSE(r.has_header("Set-Cookie"));
}

TEST_F(PipelineHttp, SessionCookieCarriesTheLoginAndDiesWithA401) {
    const HttpResponse login = authed("GET", "/api/echo/a");
    ASSERT_EQ(login.status, 200);
    const std::string id = session_cookie(login);
    ASSERT_EQ(id.size(), 34U);
    EXPECT_EQ(id.substr(0, 2), "DT");

    const HttpResponse again = get("/api/echo/b", {{"Cookie", "other=1; dtsessionid=" + id}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "b");
    EXPECT_EQ(session_cookie(again), id);

    // Wrong credentials beside a live cookie still pass: the session is read first.
    const HttpResponse bad = get(
        "/api/echo/c",
        {{"Cookie", "dtsessionid=" + id}, {"Authorization", basic_authorization(kUser, "wrong")}});
    EXPECT_EQ(bad.status, 200);

    const HttpResponse unknown =
        get("/api/echo/d", {{"Cookie", "dtsessionid=DT00000000000000000000000000000000"}});
    EXPECT_EQ(unknown.status, 401);

    // A new login, then the server forgets the session once it is removed.
    const std::string id2 = session_cookie(authed("GET", "/api/echo/e"));
    ASSERT_FALSE(id2.empty());
    server_->sessions.remove(id2);
    EXPECT_EQ(get("/api/echo/f", {{"Cookie", "dtsessionid=" + id2}}).status, 401);
}

// A client that sends Basic on every request and never the cookie (as the web
// app does) leaves nothing behind; a client that comes back with it is kept.
TEST_F(PipelineHttp, OnlyClientsThatReturnTheCookieAreKept) {
    const std::size_t before = server_->sessions.size();
    std::vector<std::string> ids;
    ids.reserve(200);
    for (int i = 0; i < 200; ++i) ids.push_back(session_cookie(authed("GET", "/api/echo/x")));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());  // every login its own id
    EXPECT_EQ(server_->sessions.size(), before);
    EXPECT_EQ(get("/api/echo/y", {{"Cookie", "dtsessionid=" + ids.front()}}).status, 200);
    EXPECT_EQ(get("/api/echo/y", {{"Cookie", "dtsessionid=" + ids.back()}}).status, 200);
    EXPECT_EQ(server_->sessions.size(), before + 2);
}

struct NotFoundCase {
    const char* accept;
    const char* content_type_start;
    const char* body;
};

class NotFound : public PipelineHttp, public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(NotFound, BodyChosenByAccept) {
    const HttpResponse r = get("/nowhere", {{"Accept", GetParam().accept}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "[EMVCException] Not Found");
    EXPECT_EQ(r.header("Content-Type").rfind(GetParam().content_type_start, 0), 0U)
        << r.header("Content-Type");
    if (std::string(GetParam().body).empty()) {
        EXPECT_NE(r.body.find("404"), std::string::npos);
    } else {
        EXPECT_EQ(r.body, GetParam().body);
    }
    EXPECT_EQ(r.header("X-Powered-By"), "DMVCFramework 3.2.3-radium-beta");
    EXPECT_EQ(r.header("Server"), "Dazavud Web");
    EXPECT_TRUE(r.has_header("Date"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotFound,
    ::testing::Values(
        NotFoundCase{"*/*", "text/plain", "Dazavud Web\r\nHTTP 404: [EMVCException] Not Found"},
        NotFoundCase{"application/json", "application/json;charset=utf-8",
                     "{\"classname\":\"EMVCException\",\"detailedmessage\":\"\",\"apperrorcode\":0,"
                     "\"items\":[],"
                     "\"statuscode\":404,\"reasonstring\":\"\",\"message\":\"[EMVCException] Not "
                     "Found\",\"data\":null}"},
        NotFoundCase{"Application/JSON; q=1", "application/json", ""},
        NotFoundCase{"text/html,application/xhtml+xml", "text/html", ""},
        NotFoundCase{"", "text/plain", "Dazavud Web\r\nHTTP 404: [EMVCException] Not Found"}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.accept); });

TEST_F(PipelineHttp, WrongMethodAndHeadAreNotFound) {
    EXPECT_EQ(authed("POST", "/api/echo/x").status, 404);
    HttpClient client(server_->port());
    const HttpResponse head =
        client.request("HEAD", "/api/echo/x", {{"Authorization", server_->auth()}});
    EXPECT_EQ(head.status, 404);
    EXPECT_TRUE(head.body.empty());
    // The connection stays usable: the HEAD answer carried no body.
    EXPECT_EQ(client.request("GET", "/api/echo/y", {{"Authorization", server_->auth()}}).body, "y");
}

// A run of the same text, as a body or a chunk.
struct Piece {
    std::string text;
    std::size_t times = 1;
    [[nodiscard]] std::string bytes() const {
        std::string out;
        out.reserve(text.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    }
};

struct BodyLimitCase {
    const char* name;
    bool authorized;
    const char* content_type;    // "" for none
    const char* content_length;  // nullptr: chunked, one chunk per piece
    std::vector<Piece> pieces;   // what is sent after the head
    const char* refusal;         // the 413 text, or nullptr when /api/body echoes the body
    bool closes = false;         // the server ends the connection after answering
};

class BodyLimit : public PipelineHttp, public ::testing::WithParamInterface<BodyLimitCase> {};

TEST_P(BodyLimit, RefusesPastFiveMebibytesHoweverTheBodyIsFramed) {
    const auto& c = GetParam();
    std::string head = "POST /api/body HTTP/1.1\r\nHost: x\r\n";
    if (c.authorized) head += "Authorization: " + server_->auth() + "\r\n";
    if (*c.content_type != '\0') head += std::string("Content-Type: ") + c.content_type + "\r\n";
    head += c.content_length != nullptr ? std::string("Content-Length: ") + c.content_length
                                        : std::string("Transfer-Encoding: chunked");
    HttpClient client(server_->port());
    client.send_raw(head + "\r\n\r\n");
    std::string body;
    try {
        for (const Piece& piece : c.pieces) {
            const std::string bytes = piece.bytes();
            body += bytes;
            if (c.content_length != nullptr) {
                client.send_raw(bytes);
            } else {
                std::ostringstream size;
                size << std::hex << bytes.size();
                client.send_raw(size.str() + "\r\n" + bytes + "\r\n");
            }
        }
        if (c.content_length == nullptr) client.send_raw("0\r\n\r\n");
    } catch (const std::exception&) {
        // The server may close while we still send; its answer is already on its way.
    }
    const auto r = client.read_response();
    ASSERT_TRUE(r);
    if (c.refusal != nullptr) {
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, c.refusal);
    } else {
        EXPECT_EQ(r->status, 200);
        const std::string echo = std::string(c.content_type) + "|" + body;
        EXPECT_EQ(r->body.size(), echo.size());
        EXPECT_TRUE(r->body == echo) << r->body.substr(0, 100);
    }
    if (c.closes) {
        EXPECT_TRUE(client.peer_closed());
    }
}

constexpr std::size_t kMebibyte = 1048576;

INSTANTIATE_TEST_SUITE_P(
    Table, BodyLimit,
    ::testing::Values(BodyLimitCase{"declared_oversize_is_refused_on_the_header",
                                    false,
                                    "",
                                    "5242881",
                                    {},
                                    "Request size exceeded the max allowed size [5120 KiB] (1)",
                                    true},
                      BodyLimitCase{"exactly_the_limit_is_accepted",
                                    true,
                                    "text/plain",
                                    "5242880",
                                    {{"b", 5 * kMebibyte}},
                                    nullptr},
                      BodyLimitCase{"chunked_body_growing_past_the_limit_is_refused", false, "",
                                    nullptr, std::vector<Piece>(6, Piece{"c", kMebibyte}),
                                    "Request size exceeded the max allowed size [5120 KiB] (2)"},
                      BodyLimitCase{"chunked_body_within_the_limit_reaches_the_action",
                                    true,
                                    "",
                                    nullptr,
                                    {{"hello"}, {" world"}},
                                    nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CompressionCase {
    int size;
    const char* accept_encoding;
    const char* encoding;  // "" for none
};

class CompressionThreshold : public PipelineHttp,
                             public ::testing::WithParamInterface<CompressionCase> {};

TEST_P(CompressionThreshold, CompressesAboveOneKibibyte) {
    const auto& c = GetParam();
    const HttpResponse r = authed("GET", "/api/big/" + std::to_string(c.size),
                                  {{"Accept-Encoding", c.accept_encoding}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const std::string expected(static_cast<std::size_t>(c.size), 'x');
    if (std::string(c.encoding) == "gzip") {
        EXPECT_TRUE(inflate_all(r.body, 31) == expected);
    } else if (std::string(c.encoding) == "deflate") {
        EXPECT_TRUE(inflate_all(r.body, -15) == expected);
    } else {
        EXPECT_TRUE(r.body == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompressionThreshold,
    ::testing::Values(CompressionCase{1024, "gzip", ""}, CompressionCase{1025, "gzip", "gzip"},
                      CompressionCase{1025, "deflate, gzip", "deflate"},
                      CompressionCase{1025, "gzip;q=1.0, deflate", "deflate"},
                      CompressionCase{1025, "br", ""}, CompressionCase{100000, "gzip", "gzip"},
                      CompressionCase{1025, "", ""}),
    [](const auto& row) {
        return dz::test::row_name(row.index,
                                  std::to_string(row.param.size) + " " + row.param.accept_encoding);
    });

TEST_F(PipelineHttp, FixedTextAnswersAreNeverCompressed) {
    const HttpResponse r = get("/api/echo/hi", {{"Accept-Encoding", "gzip"}, {"Accept", "*/*"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(r.has_header("Content-Encoding"));
}

TEST_F(PipelineHttp, PathBindingFailuresAnswer400WithTheErrorObject) {
    const HttpResponse r = authed("GET", "/api/int/abc");
    EXPECT_EQ(r.status, 400);
    const std::string message =
        "Invalid Integer value for param [pValue] - [CLASS: EConvertError][MSG: 'abc' is not a "
        "valid integer value]";
    EXPECT_EQ(r.reason, message + " [EMVCException]");
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(
        r.body,
        "{\"classname\":\"EMVCException\",\"detailedmessage\":\"\",\"apperrorcode\":0,\"items\":[],"
        "\"statuscode\":400,\"reasonstring\":\"error\",\"message\":\"" +
            message + "\",\"data\":null}");

    EXPECT_EQ(authed("GET", "/api/int/").status, 400);
    const HttpResponse comma = authed("GET", "/api/float/12,5");
    EXPECT_EQ(comma.status, 400);
    EXPECT_NE(comma.body.find("Invalid Float value for param [pValue] - [CLASS: "
                              "EConvertError][MSG: '12,5' is not a valid floating point value]"),
              std::string::npos);
    EXPECT_EQ(authed("GET", "/api/float/12.5").body, "12.5");
    EXPECT_EQ(authed("GET", "/api/int/-42").body, "-42");
}

TEST_F(PipelineHttp, RoutingOverHttp) {
    EXPECT_EQ(authed("GET", "/API/ECHO/MiXeD").body, "MiXeD");
    EXPECT_EQ(authed("GET", "/api/echo/Jo%C3%A3o").body, "Jo\xC3\xA3o");
    EXPECT_EQ(authed("GET", "/api/echo/a%20b").body, "a b");
    EXPECT_EQ(authed("GET", "/api/echo/a?query=1").body, "a");
    EXPECT_EQ(authed("GET", "/api/echo/a%3Fb").status, 404);
    EXPECT_EQ(authed("GET", "/api/echo/a~b").status, 404);
    EXPECT_EQ(authed("GET", "/api/echo/a%2Fb").status, 404);
    EXPECT_EQ(authed("GET", "/api/echo/a/").status, 404);
    EXPECT_EQ(authed("GET", "/api/first/literal").body, "first:literal");
}

std::string read_log();

// The incident id an answer's message ends with, or empty text.
std::string incident_of(const std::string& text) {
    static const std::regex id(R"(\(ocorrência ([0-9A-F]{8})\))");
    std::smatch m;
    return std::regex_search(text, m, id) ? m[1].str() : std::string();
}

TEST_F(PipelineHttp, ActionFailuresBecomeErrorObjects) {
    // The store's message stays in the log, under the incident id the answer names.
    const HttpResponse store = authed("GET", "/api/fail/store", {{"Accept", "text/html"}});
    EXPECT_EQ(store.status, 500);
    EXPECT_EQ(store.header("Content-Type"), "application/json;charset=utf-8");
    const std::string store_id = incident_of(store.body);
    ASSERT_FALSE(store_id.empty()) << store.body;
    EXPECT_EQ(
        store.body,
        "{\"classname\":\"EDatabaseError\",\"detailedmessage\":\"\",\"apperrorcode\":0,\"items\":[]"
        ","
        "\"statuscode\":500,\"reasonstring\":\"error\",\"message\":\"O banco de dados não "
        "respondeu (ocorrência " +
            store_id + ")\",\"data\":null}");
    const HttpResponse plain = authed("GET", "/api/fail/std");
    EXPECT_EQ(plain.status, 500);
    EXPECT_NE(plain.body.find("\"classname\":\"Exception\""), std::string::npos);
    EXPECT_NE(plain.body.find("\"message\":\"Falha interna do servidor (ocorrência "),
              std::string::npos)
        << plain.body;
    EXPECT_EQ(plain.body.find("plain failure"), std::string::npos);

    // POST: guarded block, empty classname, the message as reason phrase.
    const HttpResponse post = authed("POST", "/api/postfail", {}, "{}");
    EXPECT_EQ(post.status, 500);
    const std::string post_id = incident_of(post.reason);
    EXPECT_EQ(post.reason, "O banco de dados recusou a operação (ocorrência " + post_id + ")");
    EXPECT_EQ(post.body,
              "{\"classname\":\"\",\"detailedmessage\":\"\",\"apperrorcode\":0,\"items\":[],"
              "\"statuscode\":500,\"reasonstring\":\"error\",\"message\":\"" +
                  post.reason + "\",\"data\":null}");
    EXPECT_EQ(post.body.find("arqmesas"), std::string::npos);

    log::flush();
    const std::string text = read_log();
    for (const auto& [id, detail] :
         {std::pair{store_id, std::string("[EDatabaseError] could not connect to server: "
                                          "Connection refused [PathInfo \"/api/fail/store\"]")},
          std::pair{post_id, std::string("[EDatabaseError] relation \"arqmesas\" does not "
                                         "exist\\nLINE 1 [PathInfo \"/api/postfail\"]")}}) {
        // Other tests' requests to the same routes may share the log: the
        // entry is the one of the detail that names this answer's incident.
        ASSERT_NE(text.find(detail), std::string::npos) << detail << "\n" << text;
        bool named = false;
        for (auto at = text.find(detail); at != std::string::npos && !named;
             at = text.find(detail, at + 1)) {
            const std::string entry = text.substr(at, text.find('\n', at) - at);
            named = entry.find("(ocorrência " + id + ")") != std::string::npos;
        }
        EXPECT_TRUE(named) << "no entry of " << detail << " names incident " << id << "\n" << text;
    }
}

// Every /api answer, whatever its status, is kept by no cache and sniffed by no
// browser; other paths keep their own caching.
TEST_F(PipelineHttp, ApiAnswersAreNeverCachedOrSniffed) {
    for (const HttpResponse& r :
         {authed("GET", "/api/echo/x"), get("/api/echo/x"), authed("GET", "/API/nowhere"),
          authed("GET", "/api/fail/store"), authed("GET", "/api/int/x"), authed("GET", "/api")}) {
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << r.status << " " << r.body;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.status;
        EXPECT_EQ(r.all("Cache-Control").size(), 1U);
    }
    // Answered on the header alone, before the pipeline runs.
    HttpClient client(server_->port());
    client.send_raw("POST /api/body HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n");
    const auto too_large = client.read_response();
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->header("Cache-Control"), "no-store");
    EXPECT_EQ(too_large->header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(authed("GET", "/nowhere").has_header("Cache-Control"));
    EXPECT_FALSE(authed("GET", "/apis").has_header("Cache-Control"));
}

TEST_F(PipelineHttp, EmptyTextIsAnEmptyJsonAnswer) {
    const HttpResponse r = authed("GET", "/api/empty");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST_F(PipelineHttp, DiagnosticRoutesNeedLoginAndALocalPeer) {
    EXPECT_EQ(get("/system/describeserver.info").status, 401);
    const HttpResponse routes = authed("GET", "/system/describeserver.info");
    EXPECT_EQ(routes.status, 200);
    EXPECT_NE(routes.body.find("/api/echo/($pText)"), std::string::npos);
    const HttpResponse config = authed("GET", "/system/serverconfig.info");
    EXPECT_NE(config.body.find("\"max_request_size\":\"5242880\""), std::string::npos);
    EXPECT_EQ(config.body.find(kGoodPassword), std::string::npos);
    EXPECT_EQ(authed("GET", "/system/describeplatform.info").status, 200);
    // Over IPv6 loopback too, when the machine has it.
    try {
        HttpClient v6(server_->port(), "::1");
        EXPECT_EQ(
            v6.request("GET", "/system/serverconfig.info", {{"Authorization", server_->auth()}})
                .status,
            200);
    } catch (const std::runtime_error&) {
    }
}

TEST_F(PipelineHttp, KeepAliveServesManyRequestsOnOneConnection) {
    HttpClient client(server_->port());
    for (int i = 0; i < 20; ++i) {
        const HttpResponse r = client.request("GET", "/api/echo/" + std::to_string(i),
                                              {{"Authorization", server_->auth()}});
        EXPECT_EQ(r.body, std::to_string(i));
    }
    EXPECT_EQ(client
                  .request("GET", "/api/echo/end",
                           {{"Authorization", server_->auth()}, {"Connection", "close"}})
                  .body,
              "end");
    EXPECT_TRUE(client.peer_closed());
}

TEST_F(PipelineHttp, MalformedRequestsGet400AndTheServerGoesOn) {
    for (const char* raw :
         {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /api HTTP/1.1\r\nBad Header\r\n\r\n",
          "POST /api/body HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}) {
        HttpClient client(server_->port());
        client.send_raw(raw);
        const auto r = client.read_response();
        ASSERT_TRUE(r) << raw;
        EXPECT_EQ(r->status, 400) << raw;
        EXPECT_TRUE(client.peer_closed()) << raw;
    }
    EXPECT_EQ(authed("GET", "/api/echo/alive").body, "alive");
}

TEST_F(PipelineHttp, OversizedHeaderIsAnsweredClearly) {
    HttpClient client(server_->port());
    client.send_raw("GET /api/echo/x HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n");
    const auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_NE(r->body.find("too large"), std::string::npos);
}

TEST_F(PipelineHttp, SlowPipelineWorkDoesNotStallOtherConnections) {
    std::thread slow([&] { EXPECT_EQ(authed("GET", "/api/slow/1500").body, "slow"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(authed("GET", "/api/echo/quick").body, "quick");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    slow.join();
}

std::string read_log() {
    std::ifstream file(std::filesystem::path(test_log_dir()) / "dazavud.log");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(PipelineHttp, LogHasOneEntryPerRoutedRequestAndNoSecrets) {
    EXPECT_EQ(authed("GET", "/api/echo/logme").status, 200);
    EXPECT_EQ(get("/api/missing-for-log", {{"Accept", "*/*"}}).status, 404);
    log::flush();
    const std::string text = read_log();
    EXPECT_NE(text.find("GET:/api/echo/logme [127.0.0.1] -> Echo - 200 OK"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "GET:/api/missing-for-log [127.0.0.1] -> {NOT FOUND} - 404 [EMVCException] Not Found"),
        std::string::npos);
    EXPECT_NE(text.find("[EMVCException] Not Found [PathInfo \"/api/missing-for-log\"]"),
              std::string::npos);
    EXPECT_EQ(text.find(kGoodPassword), std::string::npos);
    EXPECT_EQ(text.find(server_->auth().substr(6)), std::string::npos);
    for (const auto& cookie : {session_cookie(authed("GET", "/api/echo/x"))}) {
        log::flush();
        EXPECT_EQ(read_log().find(cookie), std::string::npos);
    }
}

TEST(ServerLog, AnEntryReachesTheFileWithinSecondsWithoutAFlush) {
    (void)test_log_dir();
    const std::string marker = "quiet-hour entry " + std::to_string(getpid());
    log::info(marker);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_log().find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(read_log().find("info [dmvcframework] " + marker), std::string::npos);
}

}  // namespace
}  // namespace dz::web::testing
