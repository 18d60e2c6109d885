#pragma once
// HAProxy in front of the test's own instances, started from the shipped
// deploy/haproxy/dazavud.cfg exactly as installed (after a "global" section
// the fixture writes, which logs to standard output), in the foreground, with
// the instances' addresses in its environment. Every line it writes is kept
// with the moment it arrived, so a test can read the request log (which
// server, status, termination state, retries) and the health checks' verdicts
// ("Server dazavud/a is DOWN"). It is killed when the fixture goes away, and
// dies with the test.
//
//   dz::test::HaproxyProcess lb({port_a, port_b, port_c});
//   ASSERT_TRUE(lb.start()) << lb.transcript();
//   dz::test::HttpClient(lb.port()).request("GET", "/health/ready");
//   EXPECT_EQ(lb.states().at("a"), "UP");

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dz::test {

// One line of HAProxy's HTTP request log (option httplog).
struct BalancedRequest {
    std::chrono::system_clock::time_point accepted;  // %tr, to the millisecond
    std::string server;                              // "a", "b", "c" or "<NOSRV>"
    int status = 0;
    std::string termination;  // %tsc, e.g. "----", "SH--", "sC--", "CD--"
    int retries = 0;          // %rc, without the "+" of a redispatch
    bool redispatched = false;
    std::string method, path;
    // When the request went to the server: accepted + TR + Tw + Tc (the
    // accept time when a step never happened).
    std::chrono::system_clock::time_point sent;
};

// A log line as read, with the moment it arrived.
struct LoggedLine {
    std::chrono::steady_clock::time_point at;
    std::chrono::system_clock::time_point wall;
    std::string text;
};

class HaproxyProcess {
  public:
    // The instances' ports, in the order of the configuration's servers a, b, c.
    explicit HaproxyProcess(std::array<std::uint16_t, 3> instances);
    ~HaproxyProcess();
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    // Whether haproxy is on PATH.
    static bool installed();

    // Starts it and waits until the devices' port and the statistics page
    // answer; false (see transcript()) when it does not come up.
    bool start();

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::uint16_t stats_port() const noexcept { return stats_port_; }

    // Each server's state from the statistics page ("UP", "DOWN", "UP 1/2",
    // "no check"...), by server name; empty when the page does not answer.
    std::map<std::string, std::string> states() const;
    // One column of the statistics page for a server ("check_status", "wretr").
    std::string stat(const std::string& server, const std::string& column) const;
    // Waits until the server's state starts with the word.
    bool wait_state(const std::string& server, std::string_view state,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Every line written so far, and those that are request log lines.
    [[nodiscard]] std::vector<LoggedLine> lines() const;
    [[nodiscard]] std::vector<BalancedRequest> requests() const;
    // The first line holding the text, waiting up to timeout for it.
    std::optional<LoggedLine> wait_line(std::string_view text,
                                        std::chrono::milliseconds timeout) const;
    [[nodiscard]] std::string transcript() const;

    // Reads one request log line; nothing for any other line.
    static std::optional<BalancedRequest> parse_request(std::string_view line);

  private:
    void reader_loop(int out_fd, int err_fd);

    std::array<std::uint16_t, 3> instances_;
    std::uint16_t port_ = 0;
    std::uint16_t stats_port_ = 0;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LoggedLine> lines_;
    std::array<std::string, 2> partial_;  // an unfinished line of stdout, stderr
};

}  // namespace dz::test
