#include "server_fixture.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "web/ActionContext.hpp"

namespace dz::web::testing {

std::string test_log_dir() {
    static const std::string dir = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("dazavud-web-test-" + std::to_string(getpid()));
        // A folder of an earlier process that had this pid holds its log.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        setenv("DAZAVUD_LOG_DIR", path.c_str(), 1);
        return path.string();
    }();
    return dir;
}

std::vector<Controller> test_controllers() {
    return {Controller{
        "TTestController",
        "/api",
        {
            {"Echo", Method::Get, "/echo/($pText)",
             [](ActionContext& c) { c.render_text(c.text("pText")); }},
            {"Int", Method::Get, "/int/($pValue)",
             [](ActionContext& c) { c.render_text(std::to_string(c.integer("pValue"))); }},
            {"Float", Method::Get, "/float/($pValue)",
             [](ActionContext& c) { c.render_text(json::general(c.floating("pValue"))); }},
            {"Big", Method::Get, "/big/($pSize)",
             [](ActionContext& c) {
                 c.render_text(std::string(static_cast<std::size_t>(c.integer("pSize")), 'x'));
             }},
            {"Empty", Method::Get, "/empty", [](ActionContext& c) { c.render_text(""); }},
            {"Ping", Method::Get, "/ping", [](ActionContext& c) { c.render_text("pong"); }, true},
            {"StoreFails", Method::Get, "/fail/store",
             [](ActionContext&) {
                 throw StoreError("could not connect to server: Connection refused", "08001");
             }},
            {"StdFails", Method::Get, "/fail/std",
             [](ActionContext&) { throw std::runtime_error("plain failure"); }},
            {"Body", Method::Post, "/body",
             [](ActionContext& c) {
                 c.render_text(std::string(c.content_type()) + "|" + c.body());
             }},
            {"PostFails", Method::Post, "/postfail",
             [](ActionContext&) {
                 throw StoreError("relation \"arqmesas\" does not exist\nLINE 1");
             }},
            {"First", Method::Get, "/first/($pAny)",
             [](ActionContext& c) { c.render_text("first:" + c.text("pAny")); }},
            {"Second", Method::Get, "/first/literal",
             [](ActionContext& c) { c.render_text("second"); }},
            // Waits on the blocking pool, as a printer that is slow to take a job does.
            {"Slow", Method::Get, "/slow/($pMs)",
             [](ActionContext& c) {
                 const auto ms = std::chrono::milliseconds(c.integer("pMs"));
                 blocking::run([ms] { std::this_thread::sleep_for(ms); });
                 c.render_text("slow");
             },
             false, false, true},
        },
    }};
}

TestServer::TestServer(ServerOptions options, std::vector<Controller> controllers) {
    (void)test_log_dir();
    pipeline = make_pipeline(EngineConfig{}, std::move(controllers),
                             Credentials{kUser, std::string(kGoodPassword)}, sessions);
    options.port = 0;
    server = std::make_unique<HttpServer>(*pipeline, options);
    server->start();
}

TestServer::~TestServer() { server.reset(); }

std::string TestServer::auth() const { return dz::test::basic_authorization(kUser, kGoodPassword); }

}  // namespace dz::web::testing
