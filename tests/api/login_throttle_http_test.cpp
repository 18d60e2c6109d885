// Password guessing against the real executable: wrong Basic credentials from
// one address are slowed, then locked out (429 with Retry-After, credentials
// unread), while a device on another address logs in untouched; a right
// password after a few wrong ones still works; a delayed login is answered
// when the server quits; and the log never holds the passwords tried.
//
// The figures are small (DAZAVUD_LOGIN_*: 3 free failures, delays from 20 to
// 160 ms, a lockout at 12), so a lockout takes a fraction of a second.

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace {

using dz::test::HttpClient;
using dz::test::HttpResponse;

constexpr const char* kWrongPassword = "Gz4-NotThePassword";
constexpr std::size_t kLockoutFailures = 12;
// Another loopback client: the server sees a different peer address.
constexpr const char* kOtherAddress = "127.0.0.2";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LoginThrottleHttp : public testing::Test {
  protected:
    explicit LoginThrottleHttp(
        const std::map<std::string, std::string>& env = {{"DAZAVUD_LOGIN_FREE_FAILURES", "3"},
                                                         {"DAZAVUD_LOGIN_FIRST_DELAY_MS", "20"},
                                                         {"DAZAVUD_LOGIN_MAX_DELAY_MS", "160"},
                                                         {"DAZAVUD_LOGIN_LOCKOUT_FAILURES", "12"},
                                                         {"DAZAVUD_LOGIN_LOCKOUT_SECONDS", "600"}})
        : port_(dz::test::free_port()), db_(dz::test::PgCluster::instance().demo_database()) {
        for (const auto& [name, value] : env) process_.set_env(name, value);
        started_ = process_.start_listening(dz::test::cluster_settings(db_, port_), port_);
    }

    static dz::test::HeaderList with(const char* password) {
        return {
            {"Authorization", dz::test::basic_authorization(dz::test::kTestHttpUser, password)}};
    }
    HttpResponse login(const char* password, const std::string& local_address = {},
                       const std::string& forwarded_for = {}) {
        HttpClient client(port_, "127.0.0.1", local_address);
        auto headers = with(password);
        if (!forwarded_for.empty()) headers.emplace_back("X-Forwarded-For", forwarded_for);
        return client.request("GET", "/api", headers);
    }
    // One figure of the metrics page (asked from loopback: no credentials).
    double metric(const std::string& name) {
        HttpClient client(port_);
        const std::string page = client.request("GET", "/metrics").body;
        const auto at = page.find("\n" + name + " ");
        if (at == std::string::npos) return -1;
        const auto start = at + name.size() + 2;
        double value = -1;
        std::from_chars(page.data() + start, page.data() + page.find('\n', start), value);
        return value;
    }
    std::string log() { return read_all(process_.folder() / "dazavud.log"); }

    std::uint16_t port_;
    std::string db_;
    dz::test::ServerProcess process_;
    bool started_ = false;
};

TEST_F(LoginThrottleHttp, AThousandWrongLoginsAreSlowedThenLockedOutWhileAnotherAddressLogsIn) {
    ASSERT_TRUE(started_) << process_.transcript();
    const char* right = dz::test::kTestHttpPassword.data();
    constexpr int kClients = 8;
    constexpr int kEach = 125;
    std::atomic<int> unauthorized{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::atomic<int> bad_retry_after{0};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            HttpClient client(port_);  // keep-alive: one connection per client
            for (int i = 0; i < kEach; ++i) {
                const HttpResponse r = client.request("GET", "/api", with(kWrongPassword));
                if (r.status == 401) {
                    ++unauthorized;
                } else if (r.status == 429) {
                    ++refused;
                    const int retry = std::atoi(r.header("Retry-After").c_str());
                    if (retry < 1 || retry > 600) ++bad_retry_after;
                } else {
                    ++other;
                }
            }
        });
    }
    // The real device meanwhile, from its own address.
    const HttpResponse during = login(right, kOtherAddress);
    for (auto& t : clients) t.join();
    EXPECT_EQ(during.status, 200) << during.body;

    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(unauthorized + refused, kClients * kEach);
    // Verified: the lockout's failures, plus at most the first attempt of each
    // other connection, which may pass before any failure is recorded.
    EXPECT_GE(unauthorized.load(), static_cast<int>(kLockoutFailures));
    EXPECT_LE(unauthorized.load(), static_cast<int>(kLockoutFailures) + kClients - 1);
    EXPECT_EQ(bad_retry_after.load(), 0);
    EXPECT_GT(metric("dazavud_login_delayed_total"), 0);
    EXPECT_EQ(metric("dazavud_login_lockouts_total"), 1);
    EXPECT_EQ(metric("dazavud_login_refused_total"), refused.load());
    EXPECT_EQ(metric("dazavud_login_failures_total"), unauthorized.load());

    // Locked out: even the right password is refused unread.
    const HttpResponse locked = login(right);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body, "429: Too many failed logins, try again later\r\nDazavud Web");
    // Another address: answered without any delay.
    const double delayed = metric("dazavud_login_delayed_total");
    EXPECT_EQ(login(right, kOtherAddress).status, 200);
    EXPECT_EQ(metric("dazavud_login_delayed_total"), delayed);

    EXPECT_EQ(process_.stop(), 0);
    const std::string text = log();
    EXPECT_EQ(occurrences(text,
                          "Login locked out [127.0.0.1] for 600 s after failed logins, the "
                          "last for user \"varentis\""),
              1U)
        << text;
    EXPECT_EQ(occurrences(text, "Login failed for user \"varentis\" [127.0.0.1]"),
              static_cast<std::size_t>(unauthorized.load()));
    EXPECT_EQ(text.find(kWrongPassword), std::string::npos);
    EXPECT_EQ(text.find(right), std::string::npos);
}

TEST_F(LoginThrottleHttp, TheRightPasswordAfterSomeWrongOnesLogsInAndStartsAfresh) {
    ASSERT_TRUE(started_) << process_.transcript();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(login(kWrongPassword).status, 401) << i;
    const double delayed = metric("dazavud_login_delayed_total");
    EXPECT_EQ(delayed, 5);  // all but the three free ones

    const HttpResponse right = login(dz::test::kTestHttpPassword.data());
    EXPECT_EQ(right.status, 200) << right.body;
    EXPECT_EQ(right.header("Set-Cookie").rfind("dtsessionid=DT", 0), 0U);
    EXPECT_EQ(metric("dazavud_login_delayed_total"), delayed + 1);  // it waited its turn
    // The address starts afresh: its next wrong try is free. The name's
    // failures are not forgotten, so the one after waits for them.
    EXPECT_EQ(login(kWrongPassword).status, 401);
    EXPECT_EQ(metric("dazavud_login_delayed_total"), delayed + 1);
    EXPECT_EQ(login(kWrongPassword).status, 401);
    EXPECT_EQ(metric("dazavud_login_delayed_total"), delayed + 2);
    EXPECT_EQ(metric("dazavud_login_lockouts_total"), 0);
}

// Behind a balancer on this machine every connection comes from loopback:
// one client's guesses (named by the balancer in X-Forwarded-For) lock out
// that client only. From a peer that is no local balancer the header is not
// believed, or a guesser would name a new address on every try.
TEST_F(LoginThrottleHttp, BehindALocalBalancerEachForwardedClientIsCountedOnItsOwn) {
    ASSERT_TRUE(started_) << process_.transcript();
    const char* right = dz::test::kTestHttpPassword.data();
    int status = 0;
    for (std::size_t i = 0; i <= kLockoutFailures && status != 429; ++i)
        status = login(kWrongPassword, {}, "192.0.2.1, 10.0.0.7").status;
    EXPECT_EQ(status, 429);
    EXPECT_EQ(login(right, {}, "10.0.0.7").status, 429);
    EXPECT_EQ(login(right, {}, "10.0.0.8").status, 200) << "another device behind the balancer";
    EXPECT_EQ(login(right).status, 200) << "the balancer's own address is not locked out";

    status = 0;
    for (std::size_t i = 0; i <= kLockoutFailures && status != 429; ++i)
        status = login(kWrongPassword, kOtherAddress, "10.0.0." + std::to_string(20 + i)).status;
    EXPECT_EQ(status, 429);
    EXPECT_EQ(login(right, kOtherAddress, "10.0.0.99").status, 429);
    EXPECT_EQ(process_.stop(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("Login locked out [10.0.0.7] for 600 s"), std::string::npos) << text;
    EXPECT_NE(text.find("Login locked out [127.0.0.2] for 600 s"), std::string::npos) << text;
}

class LoginThrottleQuit : public LoginThrottleHttp {
  protected:
    // A delay far longer than the server's wait for running requests on stop.
    LoginThrottleQuit()
        : LoginThrottleHttp({{"DAZAVUD_LOGIN_FREE_FAILURES", "0"},
                             {"DAZAVUD_LOGIN_FIRST_DELAY_MS", "60000"},
                             {"DAZAVUD_LOGIN_MAX_DELAY_MS", "60000"}}) {}
};

TEST_F(LoginThrottleQuit, ADelayedLoginIsAnsweredWhenTheServerQuits) {
    ASSERT_TRUE(started_) << process_.transcript();
    EXPECT_EQ(login(kWrongPassword).status, 401);  // the first one is recorded, not delayed
    HttpClient client(port_);
    client.send_raw("GET /api HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                    dz::test::basic_authorization(dz::test::kTestHttpUser, kWrongPassword) +
                    "\r\n\r\n");
    // Waiting its minute now.
    for (int i = 0; i < 200 && metric("dazavud_login_delayed_total") < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(metric("dazavud_login_delayed_total"), 1);
    process_.send_line("quit");
    const auto answer = client.read_response(std::chrono::seconds(40));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(process_.wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
