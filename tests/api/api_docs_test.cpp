// The API's contract and its reference page under /api-docs/, through the real
// executable over loopback: the embedded files byte for byte, their headers,
// conditional requests, the redirect, the methods, no credentials needed while
// /api still asks for them; then the page in headless Chromium, with every
// host but the server's own unreachable.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/inflate.hpp"
#include "support/server_process.hpp"

namespace {

using dz::test::HeaderList;
using dz::test::HttpClient;
using dz::test::HttpResponse;

// Opened in binary mode so that the bytes compare exactly with a response body. A file that cannot
// be opened yields an empty string and no error, which is why the byte-for-byte test first asserts
// that the text is not empty.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(DAZAVUD_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::string hex;
    for (const unsigned char b : digest) {
        // Two hex digits and the terminating zero that snprintf writes; the whole digest comes to
        // 64 characters.
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", b);
        hex += pair.data();
    }
    return hex;
}

// Settings with no store behind them: the listener starts without one.
dz::test::IniValues storeless_settings(std::uint16_t port) {
    return {"/nonexistent", "LUMBRA", "/nonexistent", "LUMBRA", std::to_string(port)};
}

// One server process serves the whole suite, since the tests only read from it. Each test opens
// its own connections, so no connection state passes from one to the next.
class ApiDocs : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The port is picked before the process exists because both the settings it starts with
        // and the wait for its listener need the number.
        port_ = dz::test::free_port();
        process_ = std::make_unique<dz::test::ServerProcess>();
        ASSERT_TRUE(process_->start_listening(storeless_settings(port_), port_))
            << process_->transcript();
    }
    // Ends the process object here and not at static destruction, after the last test of the suite
    // has run.
    static void TearDownTestSuite() { process_.reset(); }

    static HttpResponse request(const std::string& method, const std::string& target,
                                const HeaderList& headers = {}) {
        // A new client for each call, so these requests never depend on what an earlier response
        // left on a connection. Tests that care about reuse hold an HttpClient themselves.
        HttpClient client(port_);
        return client.request(method, target, headers);
    }

    static std::uint16_t port_;
    static std::unique_ptr<dz::test::ServerProcess> process_;
};

std::uint16_t ApiDocs::port_ = 0;
std::unique_ptr<dz::test::ServerProcess> ApiDocs::process_;

struct FileCase {
    const char* target;
    const char* source;  // the file in the tree it must equal
    const char* content_type;
};

// The folder and its index.html are two targets for one source file, so both must give the same
// bytes and the same tag. A file added to the served set needs a row here to be covered by the
// tests that loop over this table.
const FileCase kFiles[] = {
    {"/api-docs/", "docs/viewer/index.html", "text/html;charset=utf-8"},
    {"/api-docs/index.html", "docs/viewer/index.html", "text/html;charset=utf-8"},
    {"/api-docs/openapi.yaml", "docs/openapi.yaml", "application/yaml"},
    {"/api-docs/redoc.standalone.js", "docs/viewer/redoc.standalone.js",
     "text/javascript;charset=utf-8"},
    {"/api-docs/redoc.standalone.js.LICENSE.txt", "docs/viewer/redoc.standalone.js.LICENSE.txt",
     "text/plain;charset=utf-8"},
};

TEST_F(ApiDocs, ServesEachFileByteForByteWithoutCredentials) {
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.target);
        const std::string expected = source_file(c.source);
        // Without this a wrong source path would compare against an empty text and give a
        // misleading failure further down.
        ASSERT_FALSE(expected.empty()) << c.source;
        const HttpResponse r = request("GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_FALSE(r.has_header("Content-Encoding"));
        // A plain boolean check, because EXPECT_EQ would print both whole bodies when they differ.
        EXPECT_TRUE(r.body == expected) << "the body differs from " << c.source;
        // The tag is the first 32 of the 64 hex digits of the content's SHA-256, inside the double
        // quotes that an entity tag requires. It therefore changes whenever the file does.
        EXPECT_EQ(r.header("ETag"), "\"" + sha256_hex(expected).substr(0, 32) + "\"");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        // Expected on the uncompressed form too: a cache that stored this answer must know that
        // another Accept-Encoding can select different bytes.
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
        EXPECT_FALSE(r.has_header("Set-Cookie"));
        const std::string policy = r.header("Content-Security-Policy");
        // rfind with position 0 can match only at the start, so this checks a prefix: nothing is
        // allowed by default, and scripts come from the server itself.
        EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'self';", 0), 0U) << policy;
        // Searching for "http" catches an origin written with either http: or https:.
        EXPECT_EQ(policy.find("http"), std::string::npos) << "no other origin: " << policy;
    }
}

TEST_F(ApiDocs, GzipFormInflatesToTheSameBytesUnderItsOwnTag) {
    const HeaderList gzip = {{"Accept-Encoding", "gzip, deflate, br"}};
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.target);
        const std::string expected = source_file(c.source);
        const HttpResponse plain = request("GET", c.target);
        const HttpResponse packed = request("GET", c.target, gzip);
        EXPECT_EQ(packed.status, 200);
        EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
        EXPECT_EQ(packed.header("Content-Type"), c.content_type);
        // Strictly smaller than the source, so a file that gzip cannot shrink would fail here if
        // it were added to the table.
        EXPECT_LT(packed.body.size(), expected.size());
        EXPECT_TRUE(dz::test::inflate_all(packed.body, 31) == expected);
        // The two forms are different bytes at one URL, so a shared tag would let a client
        // revalidate one form with the other.
        EXPECT_NE(packed.header("ETag"), plain.header("ETag"));
        // Each form's tag is only good for that form.
        const HttpResponse cross =
            request("GET", c.target,
                    {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain.header("ETag")}});
        // The plain form's tag is sent while asking for gzip. A 304 here would tell the client to
        // reuse bytes of the wrong encoding, so the full answer is required.
        EXPECT_EQ(cross.status, 200);
    }
}

TEST_F(ApiDocs, HeadAnswersTheHeadersOfGetWithoutTheBody) {
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.target);
        const HttpResponse get = request("GET", c.target);
        const HttpResponse head = request("HEAD", c.target);
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.empty());
        // HEAD must announce the length GET would send, although its own body is empty; the size
        // is taken from the GET body actually received.
        EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
        for (const char* name : {"Content-Type", "ETag", "Cache-Control", "Content-Security-Policy",
                                 "X-Content-Type-Options"}) {
            EXPECT_EQ(head.header(name), get.header(name)) << name;
        }
    }
}

TEST_F(ApiDocs, IfNoneMatchWithTheTagAnswersNotModified) {
    const HttpResponse first = request("GET", "/api-docs/openapi.yaml");
    const std::string tag = first.header("ETag");
    // An empty tag would make the cases below meaningless, and the substr call needs at least two
    // characters.
    ASSERT_FALSE(tag.empty());
    struct Case {
        std::string if_none_match;
        int status;
    };
    // A match is expected for the exact tag, its weak form, a list that contains it and the star.
    // The last case removes the final digit and closing quote, then puts the quote back: "ab12"
    // becomes "ab1", which shows that a mere prefix of the tag does not match.
    const Case cases[] = {
        {tag, 304}, {"W/" + tag, 304},  {"\"older\", " + tag, 304},
        {"*", 304}, {"\"older\"", 200}, {tag.substr(0, tag.size() - 2) + "\"", 200},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(c.if_none_match + " " + method);
            // Two requests on one connection: a 304 must not leave bytes behind.
            HttpClient client(port_);
            const HttpResponse r = client.request(method, "/api-docs/openapi.yaml",
                                                  {{"If-None-Match", c.if_none_match}});
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("ETag"), tag);
            if (c.status == 304) {
                EXPECT_TRUE(r.body.empty());
                // The 304 carries no length at all, neither zero nor that of the full file.
                EXPECT_FALSE(r.has_header("Content-Length"));
                EXPECT_EQ(r.header("Cache-Control"), "no-cache");
            }
            // Reuses the client of the conditional request. Stray body bytes after a 304 or a HEAD
            // answer would be read as the start of this response and spoil its status.
            EXPECT_EQ(client.request("GET", "/api-docs/").status, 200);
        }
    }
}

TEST_F(ApiDocs, FolderWithoutSlashRedirectsKeepingTheQuery) {
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const HttpResponse bare = request(method, "/api-docs");
        // 308 keeps the request method when the client follows it. The Location is a path without
        // a host, so it holds whatever name the client used to reach the server.
        EXPECT_EQ(bare.status, 308);
        EXPECT_EQ(bare.header("Location"), "/api-docs/");
        const HttpResponse query = request(method, "/api-docs?tag=pedido");
        EXPECT_EQ(query.status, 308);
        EXPECT_EQ(query.header("Location"), "/api-docs/?tag=pedido");
    }
}

TEST_F(ApiDocs, OtherMethodsAnswerMethodNotAllowed) {
    // Covers the redirecting path, the folder and a file, so a refused method is answered with 405
    // before any redirect is considered.
    for (const char* target : {"/api-docs", "/api-docs/", "/api-docs/openapi.yaml"}) {
        for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            const HttpResponse r = request(method, target);
            EXPECT_EQ(r.status, 405);
            EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        }
    }
}

TEST_F(ApiDocs, CredentialsChangeNothingHereAndApiStillAsksForThem) {
    // Wrong credentials are a stricter probe than none: a route that looked at them at all would
    // answer 401.
    const HeaderList wrong = {
        {"Authorization", dz::test::basic_authorization("varentis", "wrong password")}};
    const HttpResponse page = request("GET", "/api-docs/", wrong);
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.has_header("WWW-Authenticate"));
    EXPECT_FALSE(page.has_header("Set-Cookie"));

    // The counterpart on /api: refused without credentials and with wrong ones, accepted with the
    // test user's. The documentation's open access must not spread to it.
    EXPECT_EQ(request("GET", "/api").status, 401);
    EXPECT_EQ(request("GET", "/api", wrong).status, 401);
    const HttpResponse index = request("GET", "/api", dz::test::test_user_authorization());
    EXPECT_EQ(index.status, 200);
    // The content policy belongs to the documentation answers and is not added to the API's.
    EXPECT_TRUE(index.header("Content-Security-Policy").empty());
    // Only the embedded paths are served: anything else below the folder is the engine's 404.
    EXPECT_EQ(request("GET", "/api-docs/missing.js").status, 404);
    // A trailing slash makes a different path; served files are matched exactly.
    EXPECT_EQ(request("GET", "/api-docs/openapi.yaml/").status, 404);
}

// The page in a real browser, which may reach no host but the server: the
// reference renders, and the screenshot lands in the build folder (or in
// DAZAVUD_SCREENSHOT_DIR).
TEST_F(ApiDocs, PageRendersTheReferenceInChromium) {
    const char* dir = std::getenv("DAZAVUD_SCREENSHOT_DIR");
    // An unset and an empty variable both fall back to "screenshots" under the working directory.
    // The path is made absolute before it is handed to the script.
    const std::filesystem::path screenshot =
        std::filesystem::absolute(dir != nullptr && *dir != '\0' ? dir : "screenshots") /
        "api-docs.png";
    std::filesystem::create_directories(screenshot.parent_path());
    // Removes the picture of an earlier run; otherwise the existence check at the end could pass
    // on a stale file.
    std::filesystem::remove(screenshot);
    // The script receives the page's URL, the contract file in the source tree and the path for
    // the screenshot, and reports its verdict through the exit status.
    const int status = dz::test::run(
        {"/usr/bin/python3", std::string(DAZAVUD_SOURCE_DIR) + "/tests/browser/api_docs_page.py",
         "http://127.0.0.1:" + std::to_string(port_) + "/api-docs/",
         std::string(DAZAVUD_SOURCE_DIR) + "/docs/openapi.yaml", screenshot.string()});
    EXPECT_EQ(status, 0) << "tests/browser/api_docs_page.py failed; its output is above";
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
