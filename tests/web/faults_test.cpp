// Stopping under load: requests already inside the pipeline get their whole
// answer, connections that wait for a request are closed at once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "server_fixture.hpp"

namespace dz::web::testing {
namespace {

using dz::test::HttpClient;
using dz::test::HttpResponse;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ServerFaults, StopAnswersRequestsInFlightAndClosesIdleConnections) {
    ServerOptions options;
    options.stop_wait = 5s;
    TestServer server(options);
    HttpClient idle(server.port());
    EXPECT_EQ(idle.request("GET", "/api/echo/one", {{"Authorization", server.auth()}}).status, 200);

    std::vector<std::future<std::optional<HttpResponse>>> slow;
    slow.reserve(4);
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::async(std::launch::async, [&] {
            HttpClient client(server.port());
            client.send_raw("GET /api/slow/800 HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                            server.auth() + "\r\n\r\n");
            return client.read_response(5s);
        }));
    }
    std::this_thread::sleep_for(250ms);
    const auto start = Clock::now();
    std::thread stopping([&] { server.server->stop(); });
    // The idle keep-alive connection goes at once, long before the slow ones end.
    EXPECT_TRUE(idle.peer_closed(400ms));
    for (auto& f : slow) {
        const auto r = f.get();
        ASSERT_TRUE(r) << "a request inside the pipeline was cut off by stop";
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "slow");
        EXPECT_EQ(r->header("Connection"), "close");
    }
    stopping.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(server.server->open_connections(), 0U);
}

}  // namespace
}  // namespace dz::web::testing
