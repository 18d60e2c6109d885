// The embedded-file table on its own: entity-tag matching, content types by
// name, and the mount points it refuses. Its answers over HTTP are tested
// through the real executable in tests/api/api_docs_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "web/Pipeline.hpp"
#include "web/StaticFiles.hpp"

namespace dz::web {
namespace {

// The quotes belong to the tag, so a value without them is a different one.
constexpr std::string_view kTag = "\"0123456789abcdef0123456789abcdef\"";

// The header holds "*" or a comma-separated list, with optional spaces around each tag. A leading
// W/ is disregarded, so a weak tag matches the strong one with the same text.
TEST(EtagMatches, ReadsTheListAsIfNoneMatchWritesIt) {
    const auto matches = [](std::string_view value) { return etag_matches(value, kTag); };
    EXPECT_TRUE(matches(kTag));
    EXPECT_TRUE(matches("*"));
    EXPECT_TRUE(matches(" W/\"0123456789abcdef0123456789abcdef\" "));
    EXPECT_TRUE(matches("\"a\", \"0123456789abcdef0123456789abcdef\""));
    EXPECT_TRUE(matches("\"a\",\"0123456789abcdef0123456789abcdef\",\"b\""));
    EXPECT_FALSE(matches(""));
    EXPECT_FALSE(matches("\"a\", \"b\""));
    EXPECT_FALSE(matches("0123456789abcdef0123456789abcdef"));  // unquoted
    // The tag must match up to its closing quote; sharing the first 32 digits is not enough.
    EXPECT_FALSE(matches("\"0123456789abcdef0123456789abcdef-gz\""));
    EXPECT_FALSE(matches("\"0123456789ABCDEF0123456789ABCDEF\""));  // tags compare exactly
    // Only a capital W marks a weak tag.
    EXPECT_FALSE(matches("w/\"0123456789abcdef0123456789abcdef\""));
}

// Only the text after the last dot counts: "redoc.standalone.js.LICENSE.txt" is plain text, not
// script. An extension without a known type falls back to application/octet-stream.
TEST(ContentTypeOf, NamesTheTypeByTheLastExtension) {
    EXPECT_EQ(content_type_of("index.html"), "text/html;charset=utf-8");
    EXPECT_EQ(content_type_of("redoc.standalone.js"), "text/javascript;charset=utf-8");
    EXPECT_EQ(content_type_of("redoc.standalone.js.LICENSE.txt"), "text/plain;charset=utf-8");
    EXPECT_EQ(content_type_of("openapi.yaml"), "application/yaml");
    EXPECT_EQ(content_type_of("app.css"), "text/css;charset=utf-8");
    EXPECT_EQ(content_type_of("logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_of("shot.png"), "image/png");
    EXPECT_EQ(content_type_of("data.bin"), "application/octet-stream");
    EXPECT_EQ(content_type_of(".js"), "application/octet-stream");  // no name before it
    EXPECT_EQ(content_type_of("archive.js.gz"), "application/octet-stream");
}

const EmbeddedFile kFiles[] = {
    {"index.html", "<p>page</p>",
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
};

// A mount point needs a slash at both ends and something between them, and must not lie under
// /api/ in either case. "/api-docs/" passes although it begins with "/api", because the whole
// first segment is compared.
TEST(StaticFilesMount, RefusesPointsUnderTheApiOrWithoutSlashes) {
    for (const char* prefix : {"/api/", "/API/", "/api/docs/", "api-docs/", "/api-docs", "/", ""}) {
        SCOPED_TRACE(prefix);
        // A new table for each prefix, so that a refusal cannot come from an earlier mount.
        StaticFiles files;
        EXPECT_THROW(files.mount(prefix, kFiles), Error);
    }
    StaticFiles files;
    files.mount("/api-docs/", kFiles);
    // The same point cannot be mounted twice.
    EXPECT_THROW(files.mount("/api-docs/", kFiles), Error);
    for (const char* path : {"/api-docs", "/api-docs/", "/api-docs/index.html"}) {
        EXPECT_TRUE(files.serves(path)) << path;
    }
    // Lookup is exact: an unknown name, other letter case or a doubled slash is not served.
    for (const char* path : {"/api", "/api-docs/index.htm", "/API-DOCS/", "/api-docs//"}) {
        EXPECT_FALSE(files.serves(path)) << path;
    }
}

// Step 6 of the pipeline: the file answers before authentication, and an
// embedded path is never routed to the worker pool.
TEST(StaticFilesPipeline, AnswersAheadOfAuthenticationOnTheConnectionThread) {
    SessionTable sessions(0, 8);
    auto pipeline =
        make_pipeline(EngineConfig{}, {}, Credentials{"varentis", std::string("secret")}, sessions);
    StaticFiles files;
    files.mount("/api-docs/", kFiles);
    pipeline->serve_files(std::move(files));

    Request request;
    request.method = "GET";
    request.path = "/api-docs/";
    request.target = "/api-docs/";
    // The match is found first and then handed to run, so the question of whether the store is
    // needed is settled before the request is run.
    const RouteMatch match = pipeline->route(request);
    EXPECT_TRUE(Pipeline::answers_without_store(match));
    const Response response = pipeline->run(request, match);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<p>page</p>");
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html;charset=utf-8");
    EXPECT_FALSE(response.headers.find("Vary"));  // no gzip form, nothing varies
    EXPECT_TRUE(response.cookies.empty());

    // The same request without credentials gets 401 on another path, so mounting files opens
    // nothing else. Path and target are changed together to stay consistent.
    request.path = request.target = "/system/describeserver.info";
    EXPECT_EQ(pipeline->run(request).status, 401);
}

}  // namespace
}  // namespace dz::web
