// Long runs against the real executable and a private PostgreSQL cluster that
// these tests stop, pause and kill: write load through store faults and
// through packets dropped on the way to the store (a private network
// namespace, as root), many waiters on the same tables, shutdown under
// keep-alive load, running out of descriptors. Run by tests/stress/run, never by ctest (they take
// minutes and pause the whole cluster).
//
// DAZAVUD_STRESS_SCALE (default 1) stretches every load phase.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/UPoolConnection.hpp"
#include "stress/load.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;

std::string as_nobody_pg_ctl(const std::string& args) {
    return "runuser -u nobody -- /usr/lib/postgresql/15/bin/pg_ctl " + args;
}

class StressServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& pg = PgCluster::instance();
        db_ = fresh_restaurant(printer_);
        port_ = free_port();
        server_.set_env("DAZAVUD_DB_OPERATION_TIMEOUT_MS",
                        std::to_string(std::chrono::duration_cast<Ms>(kOperationTimeout).count()));
        server_.set_env("DAZAVUD_DB_CONNECT_TIMEOUT", "2");
        server_.set_env("DAZAVUD_WORKERS", std::to_string(kClients + 8));
        server_.set_env("DAZAVUD_DB_POOL_SIZE", "48");
        // Short HTTP time-outs, so slow and idle clients are cut within the run.
        for (const char* name : {"DAZAVUD_HEADER_TIMEOUT", "DAZAVUD_BODY_TIMEOUT",
                                 "DAZAVUD_IDLE_TIMEOUT", "DAZAVUD_WRITE_TIMEOUT"}) {
            server_.set_env(name, "2");
        }
        server_.set_env("DAZAVUD_MAX_SESSIONS", "500");
        const std::string host = store_host_.empty() ? pg.socket_dir() : store_host_;
        // The local database on the test cluster's own socket, never on the store.
        ASSERT_TRUE(server_.start_listening(
            {host, db_, pg.socket_dir(), PgCluster::local_database(), std::to_string(port_)},
            port_))
            << server_.transcript();
        log_start_ = fs::file_size(server_log());
    }
    void TearDown() override {
        for (int pid : paused_) ::kill(pid, SIGCONT);
        if (!cluster_up_)
            (void)std::system(
                (as_nobody_pg_ctl("-D " + data_dir() + " -l " + server_log() + " -w start") +
                 " >/dev/null")
                    .c_str());
    }

    std::string data_dir() const { return PgCluster::instance().socket_dir() + "/data"; }
    std::string server_log() const { return PgCluster::instance().socket_dir() + "/server.log"; }
    std::string value(const std::string& sql) { return PgCluster::instance().value(db_, sql); }

    int postmaster_pid() {
        std::ifstream in(data_dir() + "/postmaster.pid");
        int pid = 0;
        in >> pid;
        return pid;
    }
    // The server's backends on the store (its local database's are not the store's).
    std::vector<int> server_backends() {
        std::vector<int> pids;
        for (const auto& row : PgCluster::instance().rows(
                 db_,
                 "select pid from pg_stat_activity where application_name = 'dazavud'"
                 " and datname = current_database()")) {
            if (row[0]) pids.push_back(std::stoi(*row[0]));
        }
        return pids;
    }
    void pause_store() {
        auto pids = server_backends();
        pids.push_back(postmaster_pid());
        for (int pid : pids) {
            if (::kill(pid, SIGSTOP) == 0) paused_.push_back(pid);
        }
    }
    void resume_store() {
        for (int pid : paused_) ::kill(pid, SIGCONT);
        paused_.clear();
    }
    void stop_cluster() {
        cluster_up_ = false;
        ASSERT_EQ(std::system(
                      (as_nobody_pg_ctl("-D " + data_dir() + " -m immediate stop") + " >/dev/null")
                          .c_str()),
                  0);
    }
    void start_cluster() {
        ASSERT_EQ(std::system(
                      (as_nobody_pg_ctl("-D " + data_dir() + " -l " + server_log() + " -w start") +
                       " >/dev/null")
                          .c_str()),
                  0);
        cluster_up_ = true;
    }

    // The store's log since this test started: SQLSTATE 40P01 shows as "deadlock detected".
    std::size_t deadlocks() { return count_in_log(server_log(), log_start_, "deadlock detected"); }

    // The fault runs leave the retries out: a repeat waits for its first (the
    // item id's lock, the key), so under a paused store it may take two
    // operation deadlines, past the bound those runs hold every answer to.
    Tally run_load(std::atomic<bool>& stop, bool print, std::atomic<int>& next_id,
                   bool retries = false) {
        return dz::test::run_load(port_, stop, print, next_id, retries);
    }

    // The store's invariants after the load, whatever the faults did.
    void check_store(const Tally& tally) {
        dz::test::check_store(db_, tally);
        EXPECT_EQ(deadlocks(), 0U);
    }

    // First success strictly after t, as a delay.
    static std::optional<Clock::duration> first_success_after(const Tally& tally,
                                                              Clock::time_point t) {
        std::optional<Clock::duration> best;
        for (auto s : tally.success_times) {
            if (s > t && (!best || s - t < *best)) best = s - t;
        }
        return best;
    }

    // What a run through faults must show once they are over: every request
    // answered within the bound, service back within 5 s of each moment the
    // store was whole again, some requests lost to the faults, and a store
    // whose totals match its items.
    void expect_recovered(const Tally& tally,
                          const std::vector<std::optional<Clock::duration>>& delays,
                          const char* faults) {
        EXPECT_EQ(tally.unanswered, 0U);
        EXPECT_LE(tally.slowest, kAnswerBound);
        for (const auto& delay : delays) {
            EXPECT_TRUE(delay) << "no success after " << faults << " ended";
            if (delay) {
                EXPECT_LE(*delay, 5s);
            }
        }
        EXPECT_GT(tally.failures, 0U) << "the " << faults << " should have cost some requests";
        check_store(tally);
    }

    // A printer that answers its status, so no ticket waits out the status budget.
    PrinterCapture printer_{PrinterAnswers::online()};
    std::string db_;
    std::uint16_t port_ = 0;
    ServerProcess server_;
    std::vector<int> paused_;
    bool cluster_up_ = true;
    std::uintmax_t log_start_ = 0;
    std::string store_host_;  // where the server reaches the store; empty: the cluster's socket
};

TEST_F(StressServer, WriteLoadThroughStoreFaults) {
    // The test cluster commits asynchronously for speed; a crash then loses the
    // last commits by design. The store we stand in for commits synchronously.
    ASSERT_EQ(std::system(("/usr/lib/postgresql/15/bin/psql -qAt -h " +
                           PgCluster::instance().socket_dir() +
                           " -U postgres -d postgres -c 'alter system set synchronous_commit = on'"
                           " -c 'select pg_reload_conf()' >/dev/null")
                              .c_str()),
              0);
    std::atomic<bool> stop{false};
    std::atomic<int> next_id{1000};
    Tally tally;
    std::thread load([&] { tally = run_load(stop, false, next_id); });

    std::this_thread::sleep_for(scaled(3s));
    // 1. Every backend of ours killed at once.
    for (int pid : server_backends()) {
        (void)PgCluster::instance().value(
            db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
    }
    std::this_thread::sleep_for(scaled(3s));
    // 2. The cluster dies and comes back.
    stop_cluster();
    std::this_thread::sleep_for(3s);
    start_cluster();
    const auto after_restart = Clock::now();
    std::this_thread::sleep_for(scaled(5s));
    // 3. The store stops answering at all, longer than the operation deadline.
    pause_store();
    std::this_thread::sleep_for(kOperationTimeout + 2s);
    sample_failures = true;
    resume_store();
    const auto after_pause = Clock::now();
    std::this_thread::sleep_for(scaled(5s));
    stop = true;
    load.join();

    const auto restart_delay = first_success_after(tally, after_restart);
    const auto pause_delay = first_success_after(tally, after_pause);
    std::printf(
        "[stress] requests %zu, successes %zu, failures %zu, unanswered %zu, slowest %lld ms\n",
        tally.requests, tally.successes, tally.failures, tally.unanswered, ms(tally.slowest));
    std::printf("[stress] first success after restart %lld ms, after pause %lld ms\n",
                restart_delay ? ms(*restart_delay) : -1LL, pause_delay ? ms(*pause_delay) : -1LL);
    std::map<std::string, int> after;
    for (const auto& [t, text] : tally.failure_samples) {
        if (t > after_pause) ++after[text];
    }
    for (const auto& [text, n] : after)
        std::printf("[stress] after pause: %d x %s\n", n, text.c_str());
    expect_recovered(tally, {restart_delay, pause_delay}, "store faults");
}

// --- The store behind a network path that loses packets ----------------------

bool quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string command_output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(
        ::popen((command + " 2>/dev/null").c_str(), "r"), &::pclose);
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
    return out;
}

// A private network namespace joined to this one by a veth pair; iptables
// rules inside it drop what goes to or comes from the store's port, and touch
// nothing else on the machine. Deleting the namespace takes the pair and the
// rules with it.
class PrivateNetwork {
  public:
    static constexpr const char* kPrefix = "dzstress-";

    // Nothing, with the reason, when this machine cannot make one.
    static std::unique_ptr<PrivateNetwork> make(std::string& why) {
        if (::geteuid() != 0) {
            why = "dropping packets needs root (a network namespace and iptables)";
            return nullptr;
        }
        if (!quietly("command -v ip") || !quietly("command -v iptables")) {
            why = "ip or iptables is not installed (iproute2, iptables)";
            return nullptr;
        }
        remove_stale();
        auto net = std::make_unique<PrivateNetwork>();
        if (!quietly("ip netns add " + net->name_)) {
            why = "this machine cannot make a network namespace (ip netns add failed)";
            return nullptr;
        }
        net->made_ = true;
        const std::string in = "ip netns exec " + net->name_ + " ";
        const bool linked =
            quietly("ip link add " + net->outer_if_ + " type veth peer name " + net->inner_if_ +
                    " netns " + net->name_) &&
            quietly("ip addr add " + net->outer_address_ + "/30 dev " + net->outer_if_) &&
            quietly("ip link set " + net->outer_if_ + " up") &&
            quietly(in + "ip addr add " + net->inner_address_ + "/30 dev " + net->inner_if_) &&
            quietly(in + "ip link set " + net->inner_if_ + " up") &&
            quietly(in + "ip link set lo up") && quietly(in + "iptables -w -S");
        if (!linked) {
            why = "could not link a veth pair into the namespace " + net->name_ +
                  " or run iptables in it";
            return nullptr;  // the destructor removes what was made
        }
        return net;
    }

    // Names and addresses for this process; makes nothing yet.
    PrivateNetwork() {
        const auto pid = static_cast<unsigned>(::getpid());
        name_ = kPrefix + std::to_string(pid);
        outer_if_ = "dzs" + std::to_string(pid) + "o";  // interface names hold 15 characters
        inner_if_ = "dzs" + std::to_string(pid) + "i";
        const std::string net = "10.213." + std::to_string(pid % 250 + 1) + ".";
        outer_address_ = net + "1";
        inner_address_ = net + "2";
    }
    ~PrivateNetwork() {
        if (made_) (void)quietly("ip netns del " + name_);
        (void)quietly("ip link del " + outer_if_);  // gone with its peer already, unless half made
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::string& outer_address() const noexcept {
        return outer_address_;
    }  // this side
    [[nodiscard]] const std::string& inner_address() const noexcept {
        return inner_address_;
    }  // the store's

    // Drops packets to and from port inside the namespace, each with the
    // probability (1: every one).
    bool drop(int port, double probability) {
        std::string match;
        if (probability < 1.0)
            match = " -m statistic --mode random --probability " + std::to_string(probability);
        const std::string in = "ip netns exec " + name_ + " iptables -w ";
        return quietly(in + "-A INPUT -p tcp --dport " + std::to_string(port) + match +
                       " -j DROP") &&
               quietly(in + "-A OUTPUT -p tcp --sport " + std::to_string(port) + match +
                       " -j DROP");
    }
    bool heal() {
        const std::string in = "ip netns exec " + name_ + " iptables -w ";
        return quietly(in + "-F INPUT") && quietly(in + "-F OUTPUT");
    }

  private:
    // Namespaces of runs that died before their clean-up (their process is
    // gone), and one of this very name.
    static void remove_stale() {
        std::istringstream list(command_output("ip netns list"));
        std::string line;
        while (std::getline(list, line)) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.rfind(kPrefix, 0) != 0) continue;
            const int pid = std::atoi(name.c_str() + std::strlen(kPrefix));
            if (pid <= 0 || pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
                (void)quietly("ip netns del " + name);
                (void)quietly("ip link del dzs" + std::to_string(pid) + "o");
            }
        }
    }

    std::string name_, outer_if_, inner_if_, outer_address_, inner_address_;
    bool made_ = false;
};

// The test cluster's postmaster restarted inside the namespace for the test's
// span, listening on the namespace's address as well as on its socket (a
// file, so the test's own queries still reach it past any rule). Put back as
// it was, socket only and in this namespace, when it goes.
class ClusterInNamespace {
  public:
    ClusterInNamespace(const PrivateNetwork& net, std::string data_dir, std::string log)
        : data_dir_(std::move(data_dir)), log_(std::move(log)) {
        const std::string hba = data_dir_ + "/pg_hba.conf";
        {
            std::ifstream in(hba, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            saved_hba_ = text.str();
        }
        // Trust, as for the socket: the cluster is the test's own.
        std::ofstream(hba, std::ios::app)
            << "host all all " << net.outer_address() << "/32 trust\n";
        moved_ = true;
        ok_ = stop() && quietly("ip netns exec " + net.name() + " " +
                                as_nobody_pg_ctl("-D " + data_dir_ + " -l " + log_ +
                                                 " -w -t 60 -o \"-c listen_addresses=" +
                                                 net.inner_address() + "\" start"));
    }
    ~ClusterInNamespace() {
        if (!moved_) return;
        (void)stop();
        std::ofstream(data_dir_ + "/pg_hba.conf", std::ios::binary | std::ios::trunc) << saved_hba_;
        (void)quietly(as_nobody_pg_ctl("-D " + data_dir_ + " -l " + log_ + " -w -t 60 start"));
    }
    ClusterInNamespace(const ClusterInNamespace&) = delete;
    ClusterInNamespace& operator=(const ClusterInNamespace&) = delete;

    [[nodiscard]] bool ok() const noexcept { return ok_; }

  private:
    bool stop() {
        return quietly(as_nobody_pg_ctl("-D " + data_dir_ + " -m fast -w -t 30 stop")) ||
               quietly(as_nobody_pg_ctl("-D " + data_dir_ + " -m immediate -w stop"));
    }

    std::string data_dir_, log_, saved_hba_;
    bool moved_ = false, ok_ = false;
};

// The same server and load, but the server reaches the store over TCP through
// the private network, so its packets can be dropped.
class StressServerBehindNetwork : public StressServer {
  protected:
    void SetUp() override {
        std::string why;
        network_ = PrivateNetwork::make(why);
        if (!network_) GTEST_SKIP() << why;
        cluster_.emplace(*network_, data_dir(), server_log());
        ASSERT_TRUE(cluster_->ok()) << "the store did not start inside " << network_->name();
        store_host_ = network_->inner_address();
        StressServer::SetUp();
    }
    void TearDown() override {
        server_.kill_now();
        if (network_) (void)network_->heal();
        cluster_.reset();
        network_.reset();
        StressServer::TearDown();
    }

    std::unique_ptr<PrivateNetwork> network_;
    std::optional<ClusterInNamespace> cluster_;
};

TEST_F(StressServerBehindNetwork, WriteLoadThroughDroppedPackets) {
    constexpr int kStorePort = PgCluster::port();
    std::atomic<bool> stop{false};
    std::atomic<int> next_id{1000};
    Tally tally;
    std::thread load([&] { tally = run_load(stop, false, next_id); });
    const JoinOnExit join{stop, load};

    std::this_thread::sleep_for(scaled(3s));
    // The server's sessions go over the path, none over the socket.
    const std::string sessions =
        value("select count(*) filter (where client_addr = '" + network_->outer_address() +
              "') || ' ' || "
              "count(*) filter (where client_addr is distinct from '" +
              network_->outer_address() +
              "') "
              "from pg_stat_activity where application_name = 'dazavud'"
              " and datname = current_database()");
    EXPECT_TRUE(std::regex_match(sessions, std::regex("[1-9][0-9]* 0")))
        << "over the path, elsewhere: " << sessions;

    // 1. Every packet to and from the store dropped, longer than the operation deadline.
    EXPECT_TRUE(network_->drop(kStorePort, 1.0));
    std::this_thread::sleep_for(kOperationTimeout + 3s);
    sample_failures = true;
    EXPECT_TRUE(network_->heal());
    const auto after_drop = Clock::now();
    std::this_thread::sleep_for(scaled(6s));
    // 2. Three packets in ten lost, either way.
    const auto loss_start = Clock::now();
    EXPECT_TRUE(network_->drop(kStorePort, 0.3));
    std::this_thread::sleep_for(scaled(4s));
    EXPECT_TRUE(network_->heal());
    const auto after_loss = Clock::now();
    std::this_thread::sleep_for(scaled(6s));
    stop = true;
    load.join();

    const auto drop_delay = first_success_after(tally, after_drop);
    const auto loss_delay = first_success_after(tally, after_loss);
    std::printf(
        "[stress] dropped packets: requests %zu, successes %zu, failures %zu, unanswered %zu, "
        "slowest %lld ms, "
        "first success after the drop ends %lld ms, after the loss ends %lld ms\n",
        tally.requests, tally.successes, tally.failures, tally.unanswered, ms(tally.slowest),
        drop_delay ? ms(*drop_delay) : -1LL, loss_delay ? ms(*loss_delay) : -1LL);
    // What failed once the path was whole again, by phase: the operations
    // caught by the drop or the loss end within the answer bound, and after
    // that a healed path must serve every request.
    std::map<std::string, int> after_heal;
    std::optional<Clock::duration> last_failure_after_loss;
    for (const auto& [t, text] : tally.failure_samples) {
        if (t <= after_drop)
            continue;  // kept from the start when an earlier test turned sampling on
        const char* phase = t < loss_start   ? "after the drop"
                            : t < after_loss ? "during the loss"
                                             : "after the loss";
        ++after_heal[std::string(phase) + ": " + text];
        if (t > after_loss) last_failure_after_loss = t - after_loss;
    }
    for (const auto& [text, n] : after_heal) std::printf("[stress] %d x %s\n", n, text.c_str());
    if (last_failure_after_loss) {
        EXPECT_LE(*last_failure_after_loss, kAnswerBound)
            << "requests still fail long after the path was healed";
    }
    expect_recovered(tally, {drop_delay, loss_delay}, "dropped packets");
}

TEST_F(StressServer, ManyWaitersOnTheSameTablesAndKitchenTickets) {
    std::atomic<bool> stop{false};
    std::atomic<int> next_id{1000};
    Tally tally;
    std::thread load([&] { tally = run_load(stop, true, next_id, true); });
    std::this_thread::sleep_for(scaled(15s));
    stop = true;
    load.join();
    std::printf("[stress] requests %zu, successes %zu, failures %zu, slowest %lld ms\n",
                tally.requests, tally.successes, tally.failures, ms(tally.slowest));
    EXPECT_EQ(tally.unanswered, 0U);
    EXPECT_EQ(tally.failures, 0U) << "no fault was injected: every operation should succeed";
    check_store(tally);
    // With every answer received, the store holds exactly what was answered:
    // each item once and each add-on once, the lost first tries included.
    std::printf("[stress] %zu writes sent again after a lost answer\n", tally.dropped);
    EXPECT_GT(tally.dropped, 0U);
    EXPECT_EQ(value("select count(*) from arqmesasitens"), std::to_string(tally.added.size()));
    std::map<int, int> answered_addons;
    for (auto [id, n] : tally.addons) {
        if (n > 0) answered_addons[id] = n;
    }
    EXPECT_EQ(stored_addons(db_), answered_addons) << "add-ons stored other than answered";

    // Every item appears on at most one ticket, and every item marked printed on one.
    std::size_t jobs = 0;
    const std::map<int, int> printed = printed_items(printer_, jobs);
    std::size_t twice = 0;
    for (auto [id, n] : printed) twice += n > 1;
    std::printf("[stress] %zu tickets, %zu items printed\n", jobs, printed.size());
    EXPECT_GT(jobs, 0U);
    EXPECT_EQ(twice, 0U) << "items printed on two tickets";
    std::size_t marked_unprinted = 0;
    for (const auto& row :
         PgCluster::instance().rows(db_, "select id from arqmesasitens where impresso = 'S'")) {
        marked_unprinted += printed.count(std::stoi(*row[0])) == 0;
    }
    EXPECT_EQ(marked_unprinted, 0U) << "items marked printed that no ticket carried";
}

// Requests caught inside the pipeline when the operator stops the server get
// their whole answer; stop and quit finish within a bound.
TEST_F(StressServer, StopAndQuitUnderKeepAliveLoadAnswerRequestsInFlight) {
    for (const std::string command : {"stop", "quit"}) {
        SCOPED_TRACE(command);
        // Keep-alive devices reading a table in a loop.
        std::atomic<bool> halt{false};
        std::atomic<std::size_t> torn{0};
        std::vector<std::thread> background;
        background.reserve(16);
        for (int c = 0; c < 16; ++c) {
            background.emplace_back([&] {
                Tally t;
                Device d(port_);
                while (!halt.load()) {
                    auto r = d.call("GET", "/api/pedido/itensmesa/1", "", t);
                    // 500 is the paused store's honest answer; anything else is a torn reply.
                    if (r && r->status != 200 && r->status != 500 && r->status != 503) ++torn;
                }
            });
        }
        std::this_thread::sleep_for(1s);
        // Eight more requests held inside the pipeline by a paused store.
        pause_store();
        std::vector<std::unique_ptr<HttpClient>> held;
        for (int i = 0; i < 8; ++i) {
            held.push_back(std::make_unique<HttpClient>(port_));
            held.back()->send_raw(
                "GET /api/pedido/itensmesa/2 HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                auth()[0].second + "\r\n\r\n");
        }
        std::this_thread::sleep_for(300ms);
        const auto start = Clock::now();
        server_.send_line(command);
        std::thread resume([&] {
            std::this_thread::sleep_for(500ms);
            resume_store();
        });
        std::size_t answered = 0;
        for (auto& client : held) {
            auto r = client->read_response(kAnswerBound);
            if (r && (r->status == 200 || r->status == 500)) ++answered;
        }
        resume.join();
        EXPECT_EQ(answered, held.size()) << "requests in flight were cut off";
        if (command == "stop") {
            EXPECT_TRUE(server_.wait_for_output("done!", 10s));
        } else {
            EXPECT_TRUE(server_.wait_exit(10s));
        }
        const auto took = Clock::now() - start;
        std::printf("[stress] %s took %lld ms\n", command.c_str(), ms(took));
        EXPECT_LT(took, kAnswerBound + 2s);
        halt = true;
        for (auto& t : background) t.join();
        EXPECT_EQ(torn.load(), 0U);
        if (command == "stop") {
            server_.send_line("start");
            ASSERT_TRUE(server_.wait_for_port(port_));
        }
    }
}

std::size_t fd_count(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// A request anyone else might send while the server is under attack.
Clock::duration probe_time(std::uint16_t port) {
    const auto start = Clock::now();
    try {
        HttpClient c(port);
        c.send_raw("GET /api/ HTTP/1.1\r\nHost: x\r\n\r\n");
        if (!c.read_response(10s)) return 1h;
    } catch (const std::exception&) {
        return 1h;
    }
    return Clock::now() - start;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

// Slow headers, slow bodies, slow readers and idle keep-alive connections: the
// server keeps answering others, cuts them at its time-outs, and gives their
// descriptors back.
TEST_F(StressServer, SlowAndIdleClientsAreCutAndOthersStayServed) {
    if (!have("slowhttptest")) GTEST_SKIP() << "slowhttptest is not installed";
    const pid_t pid = server_.pid();
    (void)probe_time(port_);
    const std::size_t base_fds = fd_count(pid);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/pedido/itensmesa/1";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string secs = std::to_string(static_cast<int>(10 * scale()));
    std::vector<std::thread> attacks;
    for (const std::string mode : {"-H", "-B", "-X"}) {
        std::string cmd =
            "slowhttptest " + mode + " -c 300 -r 100 -i 1 -s 8192 -t GET -l " + secs + " -u " + url;
        if (mode == "-B")
            cmd = "slowhttptest -B -c 300 -r 100 -i 1 -s 8192 -t POST -l " + secs + " -u " + url;
        if (mode == "-X")
            cmd = "slowhttptest -X -c 300 -r 100 -w 1 -y 2 -n 2 -z 1 -l " + secs + " -u " + url;
        attacks.emplace_back([cmd, quiet] { (void)std::system((cmd + quiet).c_str()); });
    }
    // And a hundred devices that log in once and then say nothing.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<HttpClient>(port_));
        (void)idle.back()->request("GET", "/api/", {});
    }
    Clock::duration slowest_probe{};
    std::size_t peak_fds = 0;
    const auto until = Clock::now() + scaled(10s);
    while (Clock::now() < until) {
        slowest_probe = std::max(slowest_probe, probe_time(port_));
        peak_fds = std::max(peak_fds, fd_count(pid));
        std::this_thread::sleep_for(200ms);
    }
    std::size_t idle_closed = 0;
    for (auto& c : idle) idle_closed += c->peer_closed(3s);
    for (auto& t : attacks) t.join();
    // Every cut connection has had its time-out by now.
    std::size_t end_fds = 0;
    for (int i = 0; i < 50; ++i) {
        end_fds = fd_count(pid);
        if (end_fds <= base_fds + 2) break;
        std::this_thread::sleep_for(200ms);
    }
    std::printf("[stress] fds: baseline %zu, peak %zu, end %zu; slowest probe %lld ms\n", base_fds,
                peak_fds, end_fds, ms(slowest_probe));
    EXPECT_LT(slowest_probe, 1s);
    EXPECT_EQ(idle_closed, idle.size()) << "idle keep-alive connections outlived the idle time-out";
    EXPECT_LE(end_fds, base_fds + 2);
}

// A bounded soak with wrk, with and without session cookies: memory settles,
// descriptors stay flat.
TEST_F(StressServer, SoakKeepsMemoryAndDescriptorsFlat) {
    if (!have("wrk")) GTEST_SKIP() << "wrk is not installed";
    const pid_t pid = server_.pid();
    const std::string script = std::string(DAZAVUD_SOURCE_DIR) + "/tests/stress/soak.lua";
    const char* soak_env = std::getenv("DAZAVUD_STRESS_SOAK_S");
    const int total_s = soak_env ? std::max(10, std::atoi(soak_env)) : 60;
    const int half = total_s / 2;
    int base = 100000000;
    // A steady load: the tables read keep 20 items each; the writes go to
    // tables nobody reads, so no answer grows during the run.
    for (int t = kTables + 1; t <= 2 * kTables; ++t) {
        PgCluster::instance().exec(
            db_, "insert into arqmesas (codmesa, sitmesa, vrtotal) values (" + std::to_string(t) +
                     ", 'O', 0)");
    }
    {
        HttpClient seed(port_);
        HeaderList headers = auth();
        headers.emplace_back("Content-Type", "application/json");
        for (int id = 1; id <= 20 * kTables; ++id) {
            const auto r = seed.request("POST", "/api/pedido/additem", headers, item_json(id));
            ASSERT_EQ(r.body, R"({"mensagem":"SUCESSO"})");
        }
    }
    // The store pool (48 in this fixture) may still grow after the warm-up;
    // beyond that the descriptors must stay flat.
    const std::size_t start_fds = fd_count(pid);
    std::size_t previous_end_fds = 0;
    for (const std::string cookies : {"0", "1"}) {
        SCOPED_TRACE("cookies " + cookies);
        auto wrk = [&](int seconds) {
            const std::string cmd =
                "STRESS_AUTH='" + auth()[0].second + "' STRESS_COOKIES=" + cookies +
                " STRESS_ID_BASE=" + std::to_string(base) + " wrk -t2 -c64 -d" +
                std::to_string(seconds) + "s --timeout 10s -s " + script +
                " http://127.0.0.1:" + std::to_string(port_) + "/ >/dev/null 2>&1";
            base += 100000000;
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        };
        if (cookies == "0") {
            // Warm-up in both modes first: the store pool filling up to its
            // size, sessions up to their cap and the allocator's arenas are growth
            // that stops, not a leak.
            for (const char* mode : {"0", "1"}) {
                const std::string cmd =
                    "STRESS_AUTH='" + auth()[0].second + "' STRESS_COOKIES=" + mode +
                    " STRESS_ID_BASE=" + std::to_string(base) + " wrk -t2 -c64 -d" +
                    std::to_string(std::max(8, half / 3)) + "s --timeout 10s -s " + script +
                    " http://127.0.0.1:" + std::to_string(port_) + "/ >/dev/null 2>&1";
                base += 100000000;
                EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
            }
        }
        std::this_thread::sleep_for(3s);  // idle connections closed
        const long warm_rss = rss_kib(pid);
        const std::size_t warm_fds = fd_count(pid);
        wrk(half);
        std::this_thread::sleep_for(3s);
        const long end_rss = rss_kib(pid);
        const std::size_t end_fds = fd_count(pid);
        std::printf(
            "[stress] cookies=%s: RSS after warm-up %ld KiB, at end %ld KiB; fds %zu -> %zu\n",
            cookies.c_str(), warm_rss, end_rss, warm_fds, end_fds);
        EXPECT_LE(static_cast<double>(end_rss), 1.10 * static_cast<double>(warm_rss));
        // The store pool, the local database's (the audit rows of the writes),
        // and a few of the server's own.
        EXPECT_LE(end_fds, start_fds + 48 + data::kLocalPoolSize + 4);
        if (previous_end_fds != 0) {
            EXPECT_LE(end_fds, previous_end_fds + 2);
        }
        previous_end_fds = end_fds;
    }
    EXPECT_LT(probe_time(port_), 1s);
}

// Out of descriptors, the listener waits and accepts again once some are free.
TEST_F(StressServer, ListenerSurvivesRunningOutOfDescriptors) {
    const pid_t pid = server_.pid();
    auto probe = [&](Ms within) {
        try {
            HttpClient c(port_);
            c.send_raw("GET /api/ HTTP/1.1\r\nHost: x\r\n\r\n");
            auto r = c.read_response(within);
            return r.has_value() && r->status > 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_TRUE(probe(2s));
    const std::size_t base = fd_count(pid);
    const std::size_t limit = base + 8;
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(server_.pid()) +
                           " --nofile=" + std::to_string(limit) + ":" + std::to_string(limit))
                              .c_str()),
              0);
    std::vector<std::unique_ptr<HttpClient>> hogs;
    hogs.reserve(40);
    for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<HttpClient>(port_));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(probe(500ms)) << "the limit did not bite";
    hogs.clear();
    const auto freed = Clock::now();
    bool back = false;
    while (!back && Clock::now() - freed < 10s) back = probe(1s);
    std::printf("[stress] accepting again %lld ms after descriptors were freed\n",
                ms(Clock::now() - freed));
    EXPECT_TRUE(back);
    (void)std::system(
        ("prlimit --pid " + std::to_string(server_.pid()) + " --nofile=65536:65536").c_str());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(probe(2s));
}

}  // namespace
}  // namespace dz::test
