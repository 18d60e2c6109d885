// The pool shared by many threads, as the server's I/O threads and workers
// share it: each thread keeps its idle connections apart, yet the bound holds
// over all of them, waiters on every thread are served in the order they
// came, and an idle connection kept by one thread serves another before
// anyone waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/metrics.hpp"
#include "data/UPoolConnection.hpp"
#include "data/pg_pool.hpp"
#include "support/fiber_thread.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/scoped_env.hpp"

namespace dz::data {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScopedEnv;

// Where an operation runs: a plain thread of its own, or a fiber of one of two
// event-loop threads.
enum class Where { thread, loop_a, loop_b };

class Runner {
  public:
    std::future<void> start(Where where, std::function<void()> body) {
        switch (where) {
            case Where::loop_a:
                return a_.run(std::move(body));
            case Where::loop_b:
                return b_.run(std::move(body));
            case Where::thread:
                break;
        }
        return std::async(std::launch::async, std::move(body));
    }

  private:
    test::FiberThread a_;
    test::FiberThread b_;
};

detail::Pool::Stats stats() { return detail::find_pool(kConexaoLumbraEstoque)->stats(); }

// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class PoolAcrossThreads : public test::ScratchStoreTest {};

// --- first come, first served -----------------------------------------------

struct QueueCase {
    const char* name;
    std::vector<Where> waiters;  // in the order they come
    // How the connection every waiter wants comes free: given back healthy
    // (handed over as it is), or left inside a transaction (closed, its slot
    // given to the oldest waiter, who logs in anew).
    bool dropped;
};

class PoolQueue : public PoolAcrossThreads, public testing::WithParamInterface<QueueCase> {};

TEST_P(PoolQueue, WaitersOnEveryThreadAreServedInTheOrderTheyCame) {
    const QueueCase& c = GetParam();
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    ScopedEnv timeout("DAZAVUD_DB_CONNECT_TIMEOUT", "20");
    pg().use_store(db_);
    auto held = std::make_unique<Connection>(kConexaoLumbraEstoque);
    if (c.dropped) held->query("begin");

    Runner runner;
    std::mutex mutex;
    std::vector<std::size_t> served;
    std::vector<std::future<void>> waiters;
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
        waiters.push_back(runner.start(c.waiters[i], [&, i] {
            Connection conn(kConexaoLumbraEstoque);
            {
                std::lock_guard lock(mutex);
                served.push_back(i);
            }
            EXPECT_EQ(conn.query("select 1").as_int(0, 0), 1);
        }));
        // The next one comes only once this one is queued.
        ASSERT_TRUE(eventually([&] { return stats().waiting == i + 1; })) << "waiter " << i;
    }
    EXPECT_TRUE(operations_queue());
    held.reset();
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
        waiter.get();
    }
    std::vector<std::size_t> in_order(c.waiters.size());
    for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    EXPECT_EQ(served, in_order);
    EXPECT_FALSE(operations_queue());
    EXPECT_EQ(stats().open, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PoolQueue,
    testing::Values(
        QueueCase{"threads", {Where::thread, Where::thread, Where::thread, Where::thread}, false},
        QueueCase{"two_loops",
                  {Where::loop_a, Where::loop_b, Where::loop_a, Where::loop_b, Where::loop_a},
                  false},
        QueueCase{"loops_and_threads",
                  {Where::loop_b, Where::thread, Where::loop_a, Where::loop_a, Where::thread,
                   Where::loop_b},
                  false},
        QueueCase{"dropped_loops_and_threads",
                  {Where::thread, Where::loop_a, Where::loop_b, Where::thread},
                  true}),
    [](const auto& row) { return std::string(row.param.name); });

// --- the bound --------------------------------------------------------------

// Operations on four threads and six fibers of two loops, many more than the
// pool holds, lease over and over: never more connections than the bound, no
// operation fails, and nobody is left waiting.
TEST_F(PoolAcrossThreads, BoundHoldsOverEveryThread) {
    constexpr std::size_t kBound = 3;
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", std::to_string(kBound));
    ScopedEnv timeout("DAZAVUD_DB_CONNECT_TIMEOUT", "20");
    pg().use_store(db_);
    std::atomic<std::size_t> leased{0};
    std::atomic<std::size_t> most_leased{0};
    std::atomic<std::size_t> most_open{0};
    std::mutex mutex;
    std::set<int> backends;
    const auto operations = [&] {
        for (int i = 0; i < 40; ++i) {
            Connection conn(kConexaoLumbraEstoque);
            const std::size_t now = leased.fetch_add(1) + 1;
            std::size_t seen = most_leased.load();
            while (now > seen && !most_leased.compare_exchange_weak(seen, now)) {
            }
            const std::size_t open = stats().open;
            seen = most_open.load();
            while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
            }
            {
                std::lock_guard lock(mutex);
                backends.insert(conn.backend_pid());
            }
            EXPECT_EQ(conn.query("select :i as i", Params().set("i", i)).as_int(0, "i"), i);
            leased.fetch_sub(1);
        }
    };
    Runner runner;
    std::vector<std::future<void>> running;
    for (const Where where :
         {Where::thread, Where::thread, Where::thread, Where::thread, Where::loop_a, Where::loop_a,
          Where::loop_a, Where::loop_b, Where::loop_b, Where::loop_b}) {
        running.push_back(runner.start(where, operations));
    }
    for (auto& r : running) {
        ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
        r.get();
    }
    EXPECT_LE(most_leased.load(), kBound);
    EXPECT_LE(most_open.load(), kBound);
    // No connection was closed, so each backend is one physical connection.
    EXPECT_LE(backends.size(), kBound);
    EXPECT_GT(metrics::read(metrics::store().waited), 0U) << "nobody had to wait: a weak test";
    const auto after = stats();
    EXPECT_LE(after.open, kBound);
    EXPECT_EQ(after.idle, after.open);
    EXPECT_EQ(after.waiting, 0U);
    EXPECT_FALSE(operations_queue());
}

// A connection another thread keeps idle serves this one at once when the
// pool may open no other: no wait, no new login.
TEST_F(PoolAcrossThreads, IdleConnectionOfAnotherThreadServesBeforeAnyWait) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    pg().use_store(db_);
    int first = 0;
    std::thread([&] {
        Connection conn(kConexaoLumbraEstoque);
        first = conn.backend_pid();
    }).join();
    const auto waited = metrics::read(metrics::store().waited);
    int second = 0;
    std::thread([&] {
        Connection conn(kConexaoLumbraEstoque);
        second = conn.backend_pid();
    }).join();
    EXPECT_EQ(second, first);
    EXPECT_EQ(metrics::read(metrics::store().waited), waited);
    EXPECT_EQ(stats().open, 1U);
    EXPECT_EQ(stats().idle, 1U);
}

// Each thread looks definitions up in a copy of its own; registering them
// again (as the settings dialog does) reaches every thread at its next lease,
// and no thread's copy keeps the old pool, or its idle connection, alive.
TEST_F(PoolAcrossThreads, DefinitionsRegisteredAgainReachEveryThread) {
    test::FiberThread loop;
    const auto lease = [&] {
        int pid = 0;
        auto done = loop.run([&] {
            Connection conn(kConexaoLumbraEstoque);
            pid = conn.backend_pid();
        });
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
        return pid;
    };
    const int first = lease();
    EXPECT_EQ(lease(), first);  // kept idle by the loop's thread

    const std::string other = pg().fresh_database();
    pg().use_store(other);
    EXPECT_TRUE(eventually([&] {
        return value("select count(*) from pg_stat_activity where pid = " +
                     std::to_string(first)) == "0";
    })) << "the old pool's idle connection outlived its pool";
    const int second = lease();
    EXPECT_NE(second, first);
    EXPECT_EQ(pg().value(other, "select count(*) from pg_stat_activity where pid = " +
                                    std::to_string(second) + " and datname = current_database()"),
              "1");
}

// Logins to a store that never answers: four at a time whatever the pool's
// room, the others queued behind them, and every one ends with the connect
// error or the pool's time-out.
TEST_F(PoolAcrossThreads, AtMostFourLoginsAtOnce) {
    test::PrinterCapture silent(test::PrinterCapture::Mode::stall);
    detail::Definition def;
    def.name = "CONEXAO_DE_TESTE_SILENCIOSA";
    def.params = {{"host", "127.0.0.1"},
                  {"port", std::to_string(silent.port())},
                  {"dbname", "postgres"},
                  {"user", test::PgCluster::role()},
                  {"sslmode", "disable"}};
    def.pool_size = 16;
    def.connect_timeout = 2s;
    detail::register_definition(def);
    const auto pool = detail::find_pool(def.name);

    Runner runner;
    std::mutex mutex;
    std::vector<std::string> states;
    std::vector<std::future<void>> logins;
    for (const Where where : {Where::thread, Where::loop_a, Where::loop_b, Where::thread,
                              Where::loop_a, Where::loop_b, Where::thread, Where::loop_a}) {
        logins.push_back(runner.start(where, [&] {
            try {
                Connection conn(def.name);
                ADD_FAILURE() << "logged in to a store that never answers";
            } catch (const StoreError& e) {
                std::lock_guard lock(mutex);
                states.push_back(e.sqlstate());
            }
        }));
    }
    EXPECT_TRUE(eventually([&] { return pool->stats().waiting == 4; }));
    std::size_t most_open = 0;
    while (!std::all_of(logins.begin(), logins.end(), [](auto& login) {
        return login.wait_for(0ms) == std::future_status::ready;
    })) {
        most_open = std::max(most_open, pool->stats().open);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(most_open, 4U);
    for (auto& login : logins) login.get();
    ASSERT_EQ(states.size(), 8U);
    for (const auto& state : states) {
        EXPECT_TRUE(state == "08001" || state == "08004") << state;
    }
    // The first four met the store's silence; those behind them, its silence or the queue's
    // time-out.
    EXPECT_GE(std::count(states.begin(), states.end(), "08001"), 4);
    EXPECT_EQ(pool->stats().open, 0U);
    EXPECT_EQ(pool->stats().waiting, 0U);
}

}  // namespace
}  // namespace dz::data
