// Three instances on one store behind HAProxy (the shipped
// deploy/haproxy/dazavud.cfg), under the write load of the single-server runs
// with kitchen tickets and retried writes, while one instance is killed, one
// is stopped with "quit" and one restarted, one after another, so that some
// instance serves at every moment. Afterwards the store must hold every
// answered write once, the printer every item once (but for the tickets the
// killed instance sent without living to mark them), and HAProxy's own log
// must show the killed instance taken out of rotation by its health checks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stress/load.hpp"
#include "support/haproxy_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using Wall = std::chrono::system_clock;

// A moment seen on both clocks: the load's tallies use the steady one,
// HAProxy's log the wall clock.
struct Moment {
    Clock::time_point at = Clock::now();
    Wall::time_point wall = Wall::now();
};

constexpr int kInstances = 3;
constexpr std::array<const char*, kInstances> kNames = {"a", "b", "c"};
// Three pools of this size stay well under the test cluster's 300 connections,
// with room for the killed instance's sessions until the store notices them gone.
constexpr int kPoolSize = 32;
// How long an instance drains before it stops: past the checks' inter 1s,
// fastinter 500ms, fall 2 (the README's figure for the shipped configuration).
constexpr std::chrono::milliseconds kDrain{3000};

class BalancedStress : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaproxyProcess::installed()) GTEST_SKIP() << "haproxy is not installed";
        db_ = fresh_restaurant(printer_);
        std::array<std::uint16_t, kInstances> ports{};
        for (int i = 0; i < kInstances; ++i) {
            ports[i] = free_port();
            ports_[i] = ports[i];
            ASSERT_TRUE(start(i)) << instances_[i]->transcript();
        }
        lb_ = std::make_unique<HaproxyProcess>(ports);
        ASSERT_TRUE(lb_->start()) << lb_->transcript();
        for (const char* name : kNames) ASSERT_TRUE(lb_->wait_state(name, "UP")) << name;
        log_start_ = fs::file_size(store_log());
    }

    // A new process for instance i, in a folder of its own, on its port.
    bool start(int i) {
        auto server = std::make_unique<ServerProcess>();
        server->set_env("DAZAVUD_DB_OPERATION_TIMEOUT_MS",
                        std::to_string(std::chrono::duration_cast<Ms>(kOperationTimeout).count()));
        server->set_env("DAZAVUD_DB_CONNECT_TIMEOUT", "2");
        server->set_env("DAZAVUD_WORKERS", "40");
        server->set_env("DAZAVUD_DB_POOL_SIZE", std::to_string(kPoolSize));
        server->set_env("DAZAVUD_MAX_SESSIONS", "500");
        // As the README sets instances behind the balancer: stop and quit first
        // turn ready to 503 for longer than the checks take to notice.
        server->set_env("DAZAVUD_DRAIN_MS", std::to_string(kDrain.count()));
        instances_[i] = std::move(server);
        return instances_[i]->start_listening(cluster_settings(db_, ports_[i]), ports_[i]);
    }

    [[nodiscard]] static std::string store_log() {
        return PgCluster::instance().socket_dir() + "/server.log";
    }

    // The first log line holding text that arrived after the moment, waiting for it.
    std::optional<LoggedLine> line_after(const std::string& text, const Moment& after,
                                         Ms timeout = 15s) {
        for (const auto until = Clock::now() + timeout; Clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
            for (const auto& line : lb_->lines()) {
                if (line.at >= after.at && line.text.find(text) != std::string::npos) return line;
            }
        }
        return std::nullopt;
    }

    std::string db_;
    // A printer that answers its status, so no ticket waits out the status budget.
    PrinterCapture printer_{PrinterAnswers::online()};
    std::array<std::uint16_t, kInstances> ports_{};
    std::array<std::unique_ptr<ServerProcess>, kInstances> instances_;
    std::unique_ptr<HaproxyProcess> lb_;
    std::uintmax_t log_start_ = 0;
};

// Failures the devices saw from `from` up to `to`, by status (0: no answer).
std::map<int, int> failures_between(const Tally& tally, Clock::time_point from,
                                    Clock::time_point to) {
    std::map<int, int> by_status;
    for (auto [t, status] : tally.failure_times) {
        if (t >= from && t <= to) ++by_status[status];
    }
    return by_status;
}

std::string describe(const std::map<int, int>& by_status) {
    std::string text;
    for (auto [status, n] : by_status) {
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " x " +
                (status == 0    ? std::string("closed without an answer")
                 : status == -1 ? std::string("no answer in time")
                                : std::to_string(status));
    }
    return text.empty() ? "none" : text;
}

TEST_F(BalancedStress, KillQuitAndRestartBehindTheBalancerLoseNothing) {
    std::atomic<bool> stop{false};
    std::atomic<int> next_id{1000};
    Tally tally;
    std::thread load([&] { tally = run_load(lb_->port(), stop, true, next_id, true); });
    const JoinOnExit join{stop, load};
    // Back in rotation: started, and UP by the checks (a quick restart may
    // never have been marked DOWN at all).
    auto restart = [&](int i) {
        EXPECT_TRUE(start(i)) << instances_[i]->transcript();
        bool up = false;
        for (const auto until = Clock::now() + 15s; !up && Clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            up = lb_->states()[kNames[i]] == "UP";
        }
        EXPECT_TRUE(up) << kNames[i] << "\n" << lb_->transcript();
        return Moment();
    };
    auto quit = [&](int i) {
        const Moment at;
        instances_[i]->send_line("quit");
        const auto status = instances_[i]->wait_exit(kAnswerBound + 5s);
        EXPECT_EQ(status, 0) << instances_[i]->transcript();
        return at;
    };

    std::this_thread::sleep_for(scaled(6s));
    // 1. a is killed: what it was doing is cut off, its store sessions roll back.
    const Moment killed;
    instances_[0]->kill_now();
    const auto a_down = line_after("Server dazavud/a is DOWN", killed);
    ASSERT_TRUE(a_down) << lb_->transcript();
    std::this_thread::sleep_for(scaled(6s));
    const Moment a_restarting;
    const Moment a_up = restart(0);
    std::this_thread::sleep_for(scaled(4s));
    // 2. b is stopped by its operator, and started again a while later.
    const Moment b_quit = quit(1);
    std::this_thread::sleep_for(scaled(5s));
    const Moment b_up = restart(1);
    std::this_thread::sleep_for(scaled(4s));
    // 3. c is restarted: stopped and started at once.
    const Moment c_quit = quit(2);
    const Moment c_up = restart(2);
    std::this_thread::sleep_for(scaled(8s));
    stop = true;
    load.join();

    // Every request answered: a success, the balancer's error page or the
    // server's own error; nothing torn, nothing left without an answer.
    // A connection closed without an answer is HAProxy's way of telling a
    // keep-alive device that the instance died under its request (it neither
    // answers 502 nor logs it then): a visible failure, and only around a fault.
    const auto around = [&](Clock::time_point t) {
        const auto in = [&](const Moment& from, const Moment& to) {
            return t >= from.at - kAnswerBound && t <= to.at + kAnswerBound;
        };
        return in(killed, a_up) || in(b_quit, b_up) || in(c_quit, c_up);
    };
    std::size_t cut_outside_faults = 0;
    for (auto [t, status] : tally.failure_times) cut_outside_faults += status == 0 && !around(t);
    std::printf(
        "[stress] balanced: requests %zu, successes %zu, failures %zu (balancer %zu, server %zu, "
        "other %zu), closed without an answer %zu, no answer in time %zu, slowest %lld ms\n",
        tally.requests, tally.successes, tally.failures, tally.balancer_failures,
        tally.server_failures, tally.torn, tally.cut, tally.unanswered - tally.cut,
        ms(tally.slowest));
    EXPECT_EQ(tally.unanswered - tally.cut, 0U) << "requests left waiting";
    EXPECT_EQ(cut_outside_faults, 0U) << "connections closed without an answer, with every "
                                         "instance up";
    EXPECT_EQ(tally.torn, 0U);
    EXPECT_GT(tally.successes, 0U);

    // The store: totals, items, cancels, no add-on answered but missing, no deadlock.
    check_store(db_, tally);
    EXPECT_EQ(count_in_log(store_log(), log_start_, "deadlock detected"), 0U);

    // Add-ons: never fewer than answered (check_store), never more than the
    // attempts, and exactly as answered for an item none of whose attempts
    // was in doubt. Every add-on is keyed, and a device repeats it under its
    // key until it learns the outcome: the instances share the keys in the
    // local database, so a repeat that reaches another instance, after the
    // first attempt's instance was killed or quit, is never performed twice.
    const auto stored = stored_addons(db_);
    std::set<int> items;
    for (const auto& m : {tally.addons, tally.addons_unknown, tally.addons_dropped, stored})
        for (auto [id, n] : m) items.insert(id);
    std::size_t above_attempts = 0, inexact = 0, over_unknown = 0, over_dropped = 0;
    std::size_t over_outside_faults = 0;
    for (int id : items) {
        const auto count = [&](const std::map<int, int>& m) {
            const auto it = m.find(id);
            return it == m.end() ? 0 : it->second;
        };
        const int answered = count(tally.addons);
        const int unknown = count(tally.addons_unknown);
        const int dropped = count(tally.addons_dropped);
        const int in_store = count(stored);
        above_attempts += in_store > answered + unknown + dropped;
        if (unknown == 0 && dropped == 0) inexact += in_store != answered;
        if (in_store <= answered) continue;
        if (unknown > 0) {
            ++over_unknown;
            continue;
        }
        ++over_dropped;
        bool near_fault = false;
        for (auto [t, retried] : tally.addon_retries) near_fault |= retried == id && around(t);
        over_outside_faults += !near_fault;
    }
    std::printf(
        "[stress] balanced add-ons: %zu items went over their answered count: %zu after an "
        "outcome the device never learnt, %zu after a keyed retry (%zu near a fault); keyed "
        "writes repeated %zu times, %zu answers replayed\n",
        over_unknown + over_dropped, over_unknown, over_dropped, over_dropped - over_outside_faults,
        tally.repeats, tally.replayed);
    EXPECT_EQ(above_attempts, 0U) << "more add-ons stored than were ever sent";
    EXPECT_EQ(inexact, 0U) << "add-ons stored other than answered with no attempt in doubt";
    EXPECT_EQ(over_dropped, 0U) << "a keyed add-on performed twice";

    // HAProxy's view: a taken out by its checks, and sent nothing after that.
    const auto requests = lb_->requests();
    const auto down_after = a_down->at - killed.at;
    std::printf("[stress] balanced: a marked DOWN %lld ms after SIGKILL; %zu request log lines\n",
                ms(down_after), requests.size());
    EXPECT_LE(down_after, 2500ms) << "inter 1s, fastinter 500ms, fall 2";
    const auto slack = 50ms;  // the log's times are to the millisecond
    std::size_t to_a_after_down = 0, retried_while_down = 0, redispatched_before_down = 0;
    std::size_t cut_by_kill = 0;
    for (const auto& r : requests) {
        if (r.server == "a" && r.sent > a_down->wall + slack && r.sent < a_restarting.wall)
            ++to_a_after_down;
        if (r.retries > 0 && r.sent > a_down->wall + slack && r.sent < a_restarting.wall)
            ++retried_while_down;
        if (r.redispatched && r.sent >= killed.wall && r.sent <= a_down->wall + slack)
            ++redispatched_before_down;
        // What a was doing when it died, as far as HAProxy logs it: a 502
        // to a device's first request on its connection.
        cut_by_kill += r.server == "a" && r.termination[0] == 'S' &&
                       r.sent <= killed.wall + slack && r.sent >= killed.wall - kAnswerBound;
    }
    std::printf(
        "[stress] balanced kill: %zu requests logged cut off by it (502), %zu sent elsewhere "
        "again before DOWN; devices saw %s\n",
        cut_by_kill, redispatched_before_down,
        describe(failures_between(tally, killed.at, a_down->at + 1s)).c_str());
    // Every request that did not end normally, by server, status and how it ended.
    std::map<std::string, int> abnormal;
    for (const auto& r : requests) {
        if (r.termination[0] != '-' || r.status >= 500)
            ++abnormal[r.server + " " + std::to_string(r.status) + " " + r.termination +
                       (r.retries > 0 ? " retried" : "")];
    }
    for (const auto& [what, n] : abnormal)
        std::printf("[stress] balanced log: %d x %s\n", n, what.c_str());
    EXPECT_EQ(to_a_after_down, 0U) << "requests sent to a after it was marked DOWN";
    EXPECT_EQ(retried_while_down, 0U) << "connection failures after a was marked DOWN";

    // quit under load: the instance drains first (ready 503, everything else
    // served), so the balancer has taken it out before any connection closes,
    // and a request that still meets the stopping instance gets its 503, which
    // the balancer sends elsewhere. The devices see nothing.
    const auto quit_failures = failures_between(tally, b_quit.at, b_up.at + 1s);
    const auto restart_failures = failures_between(tally, c_quit.at, c_up.at + 1s);
    std::printf("[stress] balanced quit of b: devices saw %s; restart of c: devices saw %s\n",
                describe(quit_failures).c_str(), describe(restart_failures).c_str());
    EXPECT_TRUE(quit_failures.empty()) << "a planned quit cost the devices requests";
    EXPECT_TRUE(restart_failures.empty()) << "a planned restart cost the devices requests";

    // The printer: no item on two tickets, but for tickets a printed before it
    // could mark their items (the marking rolled back, a later ticket takes
    // them again), which must come from a ticket a was cut off in.
    std::set<int> cut_ticket_tables;
    for (auto [t, table] : tally.tickets_unknown) {
        if (t >= killed.at && t <= a_down->at + 1s) cut_ticket_tables.insert(table);
    }
    std::size_t jobs = 0;
    const auto printed = printed_items(printer_, jobs);
    std::size_t reprinted = 0, reprinted_elsewhere = 0;
    for (auto [id, n] : printed) {
        if (n < 2) continue;
        ++reprinted;
        reprinted_elsewhere += n > 2 || cut_ticket_tables.count(table_of(id)) == 0;
    }
    std::printf(
        "[stress] balanced: %zu tickets, %zu items printed, %zu printed twice (cut "
        "tickets of the killed instance on %zu tables)\n",
        jobs, printed.size(), reprinted, cut_ticket_tables.size());
    EXPECT_GT(jobs, 0U);
    EXPECT_EQ(reprinted_elsewhere, 0U) << "items printed twice that no killed ticket explains";
    std::size_t marked_unprinted = 0;
    for (const auto& row :
         PgCluster::instance().rows(db_, "select id from arqmesasitens where impresso = 'S'")) {
        marked_unprinted += printed.count(std::stoi(*row[0])) == 0;
    }
    EXPECT_EQ(marked_unprinted, 0U) << "items marked printed that no ticket carried";
}

}  // namespace
}  // namespace dz::test
