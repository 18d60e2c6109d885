// /health/live and /health/ready through the real executable, whose store sits
// behind a socat relay of the test's own: stopping the relay's process group
// (SIGSTOP) is a store that keeps its socket open and never answers, killing it
// a store that refuses connections. The shared cluster itself is never touched.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

extern char** environ;

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// socat relaying a Unix-socket folder of our own to the cluster's socket, in a
// process group of its own so that its forked relays stop and go with it.
class StoreRelay {
  public:
    StoreRelay() {
        std::string pattern = (fs::temp_directory_path() / "dz-relay-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
    }
    ~StoreRelay() {
        stop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    StoreRelay(const StoreRelay&) = delete;
    StoreRelay& operator=(const StoreRelay&) = delete;

    [[nodiscard]] const fs::path& folder() const noexcept { return folder_; }

    // True once the relay's socket exists.
    bool start() {
        const fs::path socket = folder_ / ".s.PGSQL.5432";
        std::error_code ignored;
        fs::remove(socket, ignored);
        std::vector<std::string> args = {
            "socat", "UNIX-LISTEN:" + socket.string() + ",fork,mode=777",
            "UNIX-CONNECT:" + PgCluster::instance().socket_dir() + "/.s.PGSQL.5432"};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed =
            ::posix_spawnp(&pid_, "socat", nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) {
            pid_ = -1;
            return false;
        }
        for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(socket);
    }
    void pause() const { ::kill(-pid_, SIGSTOP); }
    void resume() const { ::kill(-pid_, SIGCONT); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(-pid_, SIGCONT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    fs::path folder_;
    pid_t pid_ = -1;
};

// Asks until the answer has the status, for up to 20 s (a probe waits 2 s on a
// silent store, and an outcome is kept for 1 s); the last status seen.
int status_within(std::uint16_t port, std::string_view path, int wanted) {
    int last = 0;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        last = HttpClient(port).request("GET", path).status;
        if (last == wanted) break;
    }
    return last;
}

class HealthHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!relay_.start()) GTEST_SKIP() << "socat cannot be started (is it installed?)";
        const std::string db = PgCluster::instance().fresh_database();
        port_ = free_port();
        server_.set_env("DAZAVUD_DB_OPERATION_TIMEOUT_MS", "30000");
        const std::string host = relay_.folder().string();
        // The local database on the cluster's own socket: the relay stands for the store alone.
        ASSERT_TRUE(server_.start_listening({host, db, PgCluster::instance().socket_dir(),
                                             PgCluster::local_database(), std::to_string(port_)},
                                            port_))
            << server_.transcript();
    }

    [[nodiscard]] HttpResponse bare(std::string_view method, std::string_view path) const {
        return HttpClient(port_).request(method, path);  // no credentials
    }

    StoreRelay relay_;
    ServerProcess server_;
    std::uint16_t port_ = 0;
};

TEST_F(HealthHttp, AnswerTheStatusWordOnlyWithoutCredentials) {
    ASSERT_EQ(status_within(port_, "/health/ready", 200), 200) << server_.transcript();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    for (const Case& c :
         {Case{"GET", "/health/live", 200, "ok\n"}, Case{"GET", "/health/ready", 200, "ok\n"},
          Case{"HEAD", "/health/live", 200, ""}, Case{"HEAD", "/health/ready", 200, ""},
          Case{"POST", "/health/live", 405, "method not allowed\n"},
          Case{"DELETE", "/health/ready", 405, "method not allowed\n"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpClient client(port_);
        client.send_raw(std::string(c.method) + " " + c.path +
                        " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        const auto response = client.read_response(10s, std::string_view(c.method) == "HEAD");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->header("Cache-Control"), "no-store");
        EXPECT_FALSE(response->has_header("Set-Cookie"));
        if (c.status == 405) {
            EXPECT_EQ(response->header("Allow"), "GET, HEAD");
        }
    }
    // Neighbours of the paths are not health answers: /api still asks for credentials.
    EXPECT_EQ(bare("GET", "/health/live/").status, 404);
    EXPECT_EQ(bare("GET", "/health").status, 404);
    EXPECT_EQ(bare("GET", "/api").status, 401);
}

TEST_F(HealthHttp, ReadyFollowsTheStoreWhileLiveStaysUpWithStoreRequestsHanging) {
    ASSERT_EQ(status_within(port_, "/health/ready", 200), 200) << server_.transcript();

    // A silent store: four store requests wait on it.
    relay_.pause();
    std::vector<std::thread> held;
    held.reserve(4);
    for (int i = 0; i < 4; ++i) {
        held.emplace_back([this] {
            try {
                HttpClient client(port_);
                client.send_raw("GET /api/usuarios HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                test_user_authorization()[0].second + "\r\n\r\n");
                (void)client.read_response(60s);
            } catch (const std::exception&) {
                // the connection may go when the test ends; only the wait matters
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
        HttpClient client(port_);
        client.send_raw("GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n");
        // Far below the store requests' 30 s: live never waits for the store.
        const auto live = client.read_response(5s);
        ASSERT_TRUE(live) << "live did not answer while store requests hung";
        EXPECT_EQ(live->status, 200);
    }
    EXPECT_EQ(status_within(port_, "/health/ready", 503), 503);
    EXPECT_EQ(bare("GET", "/health/live").status, 200);

    relay_.resume();
    EXPECT_EQ(status_within(port_, "/health/ready", 200), 200) << server_.transcript();
    for (auto& t : held) t.join();

    // A store that refuses connections, then comes back.
    relay_.stop();
    EXPECT_EQ(status_within(port_, "/health/ready", 503), 503);
    EXPECT_EQ(bare("GET", "/health/live").status, 200);
    ASSERT_TRUE(relay_.start());
    EXPECT_EQ(status_within(port_, "/health/ready", 200), 200) << server_.transcript();
}

// With a drain time, "stop" and "quit" first turn ready to 503 while every
// other request is still answered (a load balancer's time to take the server
// out), then stop as they always do; a "start" after "stop" is ready again.
TEST(HealthDrain, StopAndQuitTurnReadyDownWhileRequestsAreStillServed) {
    StoreServer server(PgCluster::instance().fresh_database(), {{"DAZAVUD_DRAIN_MS", "3000"}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    ServerProcess& process = server.process();
    ASSERT_EQ(status_within(server.port(), "/health/ready", 200), 200);
    // Waits for text printed after the first `from` bytes of the output.
    const auto printed = [&](std::size_t from, std::string_view text) {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < until) {
            const std::string out = process.output();
            if (out.size() > from && out.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    for (const std::string command : {"stop", "quit"}) {
        SCOPED_TRACE(command);
        const std::size_t before = process.output().size();
        process.send_line(command);
        ASSERT_TRUE(printed(before, "Draining for 3000 ms...")) << process.transcript();
        EXPECT_EQ(server.get("/health/ready").status, 503);
        EXPECT_EQ(server.get("/health/live").status, 200);
        EXPECT_EQ(server.get("/api/pedido/itensmesa/1").status, 200);
        // "Stop listening..." and "Stopping server..." come only after the drain.
        EXPECT_EQ(process.output().find("#> Stop", before), std::string::npos)
            << "the drain ended before the requests above: they prove nothing";
        if (command == "stop") {
            ASSERT_TRUE(printed(before, "done!")) << process.transcript();
            EXPECT_FALSE(port_accepts(server.port()));
            process.send_line("start");
            ASSERT_TRUE(process.wait_for_port(server.port()));
            EXPECT_EQ(status_within(server.port(), "/health/ready", 200), 200);
        } else {
            EXPECT_EQ(process.wait_exit(15s), 0) << process.transcript();
        }
    }
}

}  // namespace
}  // namespace dz::test
