// Start, stop, stop-listening, shutdown and slow clients, over real sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "server_fixture.hpp"

namespace dz::web::testing {
namespace {

using dz::test::HttpClient;

ServerOptions quick_options() {
    ServerOptions options;
    options.header_timeout = std::chrono::milliseconds(500);
    options.body_timeout = std::chrono::milliseconds(500);
    options.idle_timeout = std::chrono::milliseconds(800);
    options.stop_wait = std::chrono::seconds(5);
    return options;
}

TEST(ServerLifecycle, PortInUseIsAClearError) {
    TestServer running;
    Pipeline pipeline(EngineConfig{}, {});
    ServerOptions options;
    options.port = running.port();
    HttpServer second(pipeline, options);
    try {
        second.start();
        FAIL() << "a second server listened on the same port";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ESocketError");
        EXPECT_NE(std::string(e.what()).find(std::to_string(running.port())), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(second.listening());
}

TEST(ServerLifecycle, StopClosesOpenConnectionsAndStartListensAgain) {
    TestServer server;
    HttpClient open(server.port());
    EXPECT_EQ(open.request("GET", "/api/echo/one", {{"Authorization", server.auth()}}).status, 200);
    const auto port = server.port();
    const auto start = std::chrono::steady_clock::now();
    server.server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(server.server->listening());
    EXPECT_TRUE(open.peer_closed());
    EXPECT_EQ(server.server->open_connections(), 0U);
    EXPECT_THROW(HttpClient refused(port), std::runtime_error);

    server.server->start();
    EXPECT_TRUE(server.server->listening());
    HttpClient again(server.server->bound_port());
    EXPECT_EQ(again.request("GET", "/api/echo/two", {{"Authorization", server.auth()}}).body,
              "two");
}

TEST(ServerLifecycle, StopWaitsForARequestInsideThePipeline) {
    TestServer server(quick_options());
    std::thread slow([&] {
        HttpClient client(server.port());
        client.send_raw("GET /api/slow/700 HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.auth() +
                        "\r\n\r\n");
        (void)client.read_response(std::chrono::seconds(5));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.server->stop();
    // The handler has ended: nothing of the connection is left.
    EXPECT_EQ(server.server->open_connections(), 0U);
    slow.join();
}

// Store-free answers (a store-free action, an unknown path, a refused login)
// do not queue behind an action waiting on a slow printer: on one I/O thread
// the quick answers are served while the slow one waits suspended.
TEST(ServerLifecycle, StoreFreeAnswersDoNotWaitForASlowAction) {
    ServerOptions options = quick_options();
    options.io_threads = 1;
    TestServer server(options);
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        HttpClient client(server.port());
        const auto r = client.request("GET", "/api/slow/3000", {{"Authorization", server.auth()}});
        EXPECT_EQ(r.body, "slow");
        slow_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpClient other(server.port());
    const auto asked = std::chrono::steady_clock::now();
    const auto ping = other.request("GET", "/api/ping", {{"Authorization", server.auth()}});
    // Queued behind the slow action it would take about 2.7 s more.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    EXPECT_EQ(other.request("GET", "/api/nowhere", {{"Authorization", server.auth()}}).status, 404);
    // Authentication still runs on the store-free path.
    EXPECT_EQ(other.request("GET", "/api/ping", {{"Authorization", "Basic eDp5"}}).status, 401);
    EXPECT_FALSE(slow_done) << "the quick answers waited for the slow one";
    slow.join();
}

TEST(ServerLifecycle, AfterShutdownOpenKeepAliveConnectionsGet503) {
    TestServer server;
    HttpClient open(server.port());
    EXPECT_EQ(open.request("GET", "/api/echo/before", {{"Authorization", server.auth()}}).status,
              200);
    const auto port = server.port();
    server.pipeline->enter_shutdown();
    server.server->stop_listening();
    EXPECT_FALSE(server.server->listening());

    const auto r = open.request("GET", "/api/echo/after", {{"Authorization", server.auth()}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Server is shutting down");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    // Whatever its size: the shutdown answer comes before the size check.
    open.send_raw("POST /api/body HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n");
    const auto big = open.read_response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 503);
    EXPECT_THROW(HttpClient refused(port), std::runtime_error);
}

// Every wait of a request suspends it with its own deadline, so one I/O
// thread holds them all at once and still serves others: a silent client, a
// header and a body that never finish (each cut at its time-out), an action
// waiting on a slow printer, and two requests sent ahead on one connection.
TEST(ServerLifecycle, EveryWaitOnOneThreadEndsAtItsDeadlineWhileOthersAreServed) {
    ServerOptions options = quick_options();
    options.io_threads = 1;
    TestServer server(options);
    HttpClient silent(server.port());  // connects and says nothing
    HttpClient slow_header(server.port());
    slow_header.send_raw("GET /api/echo/x HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
    HttpClient slow_body(server.port());
    slow_body.send_raw("POST /api/body HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.auth() +
                       "\r\nContent-Length: 100\r\n\r\nonly part");
    HttpClient printing(server.port());
    printing.send_raw("GET /api/slow/1500 HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.auth() +
                      "\r\n\r\n");

    HttpClient other(server.port());
    EXPECT_EQ(other.request("GET", "/api/echo/served", {{"Authorization", server.auth()}}).body,
              "served");
    HttpClient ahead(server.port());
    ahead.send_raw("GET /api/echo/one HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.auth() +
                   "\r\n\r\nGET /api/echo/two HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                   server.auth() + "\r\n\r\n");
    for (const char* expected : {"one", "two"}) {
        const auto answer = ahead.read_response();
        ASSERT_TRUE(answer) << expected;
        EXPECT_EQ(answer->body, expected);
    }
    // Served while the printer still had the action waiting.
    EXPECT_FALSE(printing.read_response(std::chrono::milliseconds(1)))
        << "the quick answers waited for the printer";

    EXPECT_TRUE(silent.peer_closed(std::chrono::seconds(3)));
    EXPECT_TRUE(slow_header.peer_closed(std::chrono::seconds(3)));
    EXPECT_TRUE(slow_body.peer_closed(std::chrono::seconds(3)));
    const auto printed = printing.read_response(std::chrono::seconds(5));
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->body, "slow");
    HttpClient after(server.port());
    EXPECT_EQ(after.request("GET", "/api/echo/still", {{"Authorization", server.auth()}}).body,
              "still");
}

TEST(ServerLifecycle, ExpectContinueGetsTheBodyRead) {
    TestServer server;
    HttpClient client(server.port());
    client.send_raw("POST /api/body HTTP/1.1\r\nHost: x\r\nAuthorization: " + server.auth() +
                    "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.send_raw("data");
    const auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "|data");
}

TEST(PipelineAdmission, InFlightCapAnswers500WithTheFixedText) {
    Pipeline pipeline(EngineConfig{}, {});
    std::vector<InFlightTicket> held;
    for (int i = 0; i < kMaxInFlight; ++i) {
        auto admission = pipeline.admit(std::nullopt);
        ASSERT_FALSE(admission.answer) << i;
        held.push_back(std::move(admission.ticket));
    }
    const auto refused = pipeline.admit(std::nullopt);
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->status, 500);
    EXPECT_EQ(refused.answer->body,
              "Maximum number of concurrent connections exceeded.  Please try again later");
    held.pop_back();  // one request ends: one more fits
    EXPECT_FALSE(pipeline.admit(std::nullopt).answer);
}

TEST(PipelineAdmission, DiagnosticRoutesRefuseARemotePeerAfterLogin) {
    TestServer server;
    Request request;
    request.method = "GET";
    request.path = "/system/serverconfig.info";
    request.peer_address = "192.0.2.7";
    request.peer_local = false;
    request.headers.add("Authorization", server.auth());
    request.headers.add("X-Forwarded-For", "127.0.0.1");  // never trusted
    const Response remote = server.pipeline->run(request);
    EXPECT_EQ(remote.status, 403);
    request.headers = {};
    EXPECT_EQ(server.pipeline->run(request).status, 401);  // authentication comes first
}

// A proxy on this machine (a load balancer beside the server) passes on other
// clients' requests from a loopback address: those are not local.
TEST(PipelineAdmission, DiagnosticRoutesRefuseARequestALocalProxyPassesOn) {
    TestServer server;
    const struct {
        const char* header;
        const char* value;
        int status;
    } cases[] = {
        {nullptr, nullptr, 200},
        {"X-Forwarded-For", "192.0.2.7", 403},
        {"x-forwarded-for", "127.0.0.1", 403},
        {"Forwarded", "for=192.0.2.7;proto=http", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "no proxy header");
        Request request;
        request.method = "GET";
        request.path = "/system/serverconfig.info";
        request.peer_address = "127.0.0.1";
        request.peer_local = true;
        request.headers.add("Authorization", server.auth());
        if (c.header) request.headers.add(c.header, c.value);
        EXPECT_EQ(server.pipeline->run(request).status, c.status);
    }
}

}  // namespace
}  // namespace dz::web::testing
