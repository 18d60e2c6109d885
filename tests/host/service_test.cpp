// The executable under a service manager's eyes: the sd_notify messages it
// sends to a notify socket the test opens (NOTIFY_SOCKET), with and without a
// watchdog and when its port is taken; a clean stop on SIGTERM with standard
// input at its end, as StandardInput=null gives it; and deploy/dazavud.service
// as systemd-analyze reads it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using dz::test::ServerProcess;
using namespace std::chrono_literals;

// A unix datagram socket in a folder of its own, as a service manager opens it.
class NotifySocket {
  public:
    NotifySocket() {
        std::string pattern = (fs::temp_directory_path() / "dz-notify-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        path_ = (folder_ / "notify").string();
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notify socket");
    }
    ~NotifySocket() {
        ::close(fd_);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    // Messages until one contains `wanted` (true) or the time is up (false);
    // everything received is kept in messages().
    bool wait_for(std::string_view wanted, std::chrono::milliseconds within = 15s) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            messages_.emplace_back(buffer, static_cast<std::size_t>(n));
            if (messages_.back().find(wanted) != std::string::npos) return true;
        }
    }
    [[nodiscard]] int count(std::string_view text) const {
        int n = 0;
        for (const auto& m : messages_) n += m.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    [[nodiscard]] std::string all() const {
        std::string out;
        for (const auto& m : messages_) out += "[" + m + "] ";
        return out;
    }

  private:
    fs::path folder_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

// A listening socket on every IPv4 address: the port is taken.
int hold_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct NotifyCase {
    const char* name;
    const char* watchdog_usec;  // nullptr: no watchdog
};

class ServiceNotifyTest : public testing::TestWithParam<NotifyCase> {};

TEST_P(ServiceNotifyTest, ReadyOnceListeningStatusWithPortAndStoppingOnSigterm) {
    NotifySocket notify;
    auto& pg = dz::test::PgCluster::instance();
    const std::uint16_t port = dz::test::free_port();
    ServerProcess server;
    server.set_env("NOTIFY_SOCKET", notify.path());
    if (GetParam().watchdog_usec != nullptr)
        server.set_env("WATCHDOG_USEC", GetParam().watchdog_usec);
    server.write_settings(dz::test::cluster_settings(pg.fresh_database(), port));
    server.start();
    ASSERT_TRUE(notify.wait_for("READY=1")) << notify.all() << server.transcript();
    // Ready means the port accepts already.
    EXPECT_TRUE(dz::test::port_accepts(port));
    EXPECT_EQ(notify.count("STATUS=Listening on port " + std::to_string(port) + ";"), 1)
        << notify.all();
    if (GetParam().watchdog_usec != nullptr) {
        // Every 100 ms: three pings come well within the wait.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(notify.wait_for("WATCHDOG=1", 10s)) << notify.all();
        EXPECT_TRUE(notify.wait_for(" requests served")) << notify.all();
    }
    // Under systemd standard input is at its end; the server keeps serving.
    server.close_stdin();
    dz::test::HttpClient(port).request("GET", "/health/live");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(notify.wait_for("STOPPING=1")) << notify.all();
    EXPECT_EQ(server.wait_exit(), 0) << server.transcript();
    EXPECT_EQ(notify.count("READY=1"), 1) << notify.all();
    if (GetParam().watchdog_usec == nullptr) {
        EXPECT_EQ(notify.count("WATCHDOG=1"), 0) << notify.all();
    }
}

INSTANTIATE_TEST_SUITE_P(Watchdog, ServiceNotifyTest,
                         testing::Values(NotifyCase{"Off", nullptr},
                                         NotifyCase{"Every100ms", "200000"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ServiceNotify, NoReadyWhileThePortIsTaken) {
    NotifySocket notify;
    const std::uint16_t port = dz::test::free_port();
    const int holder = hold_port(port);
    ASSERT_GE(holder, 0);
    ServerProcess server;
    server.set_env("NOTIFY_SOCKET", notify.path());
    server.write_settings(
        dz::test::cluster_settings(dz::test::PgCluster::instance().fresh_database(), port));
    server.start();
    EXPECT_TRUE(server.wait_for_output("ESocketError")) << server.transcript();
    EXPECT_TRUE(server.wait_exit().has_value()) << server.transcript();
    ::close(holder);
    (void)notify.wait_for("READY=1", 500ms);  // drain what was sent
    EXPECT_EQ(notify.count("READY=1"), 0) << notify.all();
}

// deploy/dazavud.service with ExecStart aimed at the built executable, so
// systemd-analyze can check the command too.
std::optional<fs::path> unit_for_test(const fs::path& folder) {
    std::ifstream in(fs::path(DAZAVUD_SOURCE_DIR) / "deploy" / "dazavud.service");
    std::stringstream text;
    text << in.rdbuf();
    const std::string unit = std::regex_replace(text.str(), std::regex("/opt/dazavud/dazavud "),
                                                std::string(DAZAVUD_BINARY) + " ");
    if (unit == text.str()) return std::nullopt;
    std::ofstream(folder / "dazavud.service") << unit;
    return folder / "dazavud.service";
}

std::string run(const std::string& command, int& status) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    status = pipe ? pclose(pipe.release()) : -1;
    return out;
}

TEST(ServiceUnit, VerifiesCleanAndKeepsItsHardening) {
    int status = 0;
    run("command -v systemd-analyze", status);
    if (status != 0) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    std::string pattern = (fs::temp_directory_path() / "dz-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    const auto unit = unit_for_test(folder);
    ASSERT_TRUE(unit) << "ExecStart does not run /opt/dazavud/dazavud";
    const std::string verify = run("systemd-analyze verify " + unit->string(), status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_EQ(verify, "");  // no warning either
    const std::string security =
        run("systemd-analyze security --offline=true --no-pager " + unit->string(), status);
    std::smatch level;
    ASSERT_TRUE(std::regex_search(security, level,
                                  std::regex(R"(Overall exposure level for \S+: ([0-9.]+) )")))
        << security;
    // "OK" is below 2.5 on systemd's scale; the unit scores 1.6.
    EXPECT_LT(std::stod(level[1].str()), 2.5) << security;
    fs::remove_all(folder);
}

}  // namespace
