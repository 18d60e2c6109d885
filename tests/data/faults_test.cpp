// The store stops answering: a paused backend, a lock that is never let go.
// libpq would wait for ever; the operation deadline must end the wait, cancel
// the statement on the store and leave nothing half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/metrics.hpp"
#include "data/UPoolConnection.hpp"
#include "data/pg_pool.hpp"
#include "support/fiber_thread.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"

namespace dz::data {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kOperationTimeout = 800ms;

constexpr const char* kDeadlineVariable = "DAZAVUD_DB_OPERATION_TIMEOUT_MS";

class StoreFaults : public test::ScratchStoreTest {
  protected:
    void SetUp() override {
        deadline_.emplace(kDeadlineVariable, std::to_string(kOperationTimeout.count()));
        ScratchStoreTest::SetUp();
    }
    void TearDown() override {
        for (int pid : paused_) ::kill(pid, SIGCONT);
        deadline_.reset();
        pg().use_store(db_);
    }

    // From any thread.
    void pause(int pid) {
        std::lock_guard lock(paused_mutex_);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        paused_.push_back(pid);
    }
    void resume(int pid) {
        std::lock_guard lock(paused_mutex_);
        ::kill(pid, SIGCONT);
        std::erase(paused_, pid);
    }
    bool backend_gone(int pid, std::chrono::milliseconds within) {
        const auto until = Clock::now() + within;
        do {
            if (value("select count(*) from pg_stat_activity where pid = " + std::to_string(pid)) ==
                "0") {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < until);
        return false;
    }

    std::optional<test::ScopedEnv> deadline_;
    std::mutex paused_mutex_;
    std::vector<int> paused_;
};

// Runs fn, expects the deadline's StoreError, and returns how long it took.
template <class Fn>
Clock::duration expect_cut(Fn&& fn) {
    const auto start = Clock::now();
    try {
        fn();
        ADD_FAILURE() << "the operation should have been cut at its deadline";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.sqlstate(), "57014") << e.what();
    }
    return Clock::now() - start;
}

TEST_F(StoreFaults, PausedBackendEndsAtTheDeadlineAndTheWriteLeavesNoTrace) {
    int pid = 0;
    const auto start = Clock::now();
    const auto took = expect_cut([&] {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        tx.exec("insert into arqmesas (codmesa, sitmesa, vrtotal) values (12, 'O', 0)");
        pid = conn.backend_pid();
        pause(pid);
        tx.exec("update arqmesas set vrtotal = 1 where codmesa = 12");
        tx.commit();
    });
    // The clock runs from the lease: the whole operation fits in its time-out,
    // the rollback on a cut connection adds nothing.
    EXPECT_GE(took, kOperationTimeout - 50ms);
    EXPECT_LT(Clock::now() - start, kOperationTimeout + 700ms);

    resume(pid);
    // The cut socket ends the session on the store once it runs again.
    EXPECT_TRUE(backend_gone(pid, 5s));
    EXPECT_EQ(pg().value(db_, "select count(*) from arqmesas"), "0");

    // The next operation gets a fresh connection and its full time.
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_NE(conn.backend_pid(), pid);
    EXPECT_EQ(conn.query("select 7").as_int(0, 0), 7);
}

TEST_F(StoreFaults, PausedIdleConnectionInThePoolIsNotAHang) {
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
    }
    pause(pid);  // the pooled connection's backend stops; its socket looks healthy
    const auto took = expect_cut([] {
        Connection conn(kConexaoLumbraEstoque);
        (void)conn.query("select 1");
    });
    EXPECT_LT(took, kOperationTimeout + 500ms);
    resume(pid);
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_EQ(conn.query("select 8").as_int(0, 0), 8);
}

// A lock that is never released keeps the backend busy, not stopped: only a
// cancel request makes it let go. Without PQcancel the waiting backend would
// sit in the lock queue until the holder ends.
TEST_F(StoreFaults, LockWaitIsCancelledOnTheStoreNotOnlyAbandoned) {
    pg().exec(db_, "insert into arqmesas (codmesa, sitmesa, vrtotal) values (12, 'O', 0)");
    std::optional<test::ScopedEnv> patient(std::in_place, kDeadlineVariable, "60000");
    pg().use_store(db_);
    Connection holder(kConexaoLumbraEstoque);
    Transaction hold(holder);
    hold.exec("select * from arqmesas where codmesa = 12 for update");

    patient.reset();  // the fixture's deadline again
    pg().use_store(db_);
    int pid = 0;
    const auto took = expect_cut([&] {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
        Transaction tx(conn);
        tx.exec("update arqmesas set vrtotal = 5 where codmesa = 12");
        tx.commit();
    });
    EXPECT_LT(took, kOperationTimeout + 500ms);
    EXPECT_TRUE(backend_gone(pid, 3s)) << "the waiting backend was left in the lock queue";
    // The holder still owns its lock, and its own work goes through.
    hold.exec("update arqmesas set vrtotal = 9 where codmesa = 12");
    hold.commit();
    EXPECT_EQ(pg().value(db_, "select vrtotal::int from arqmesas"), "9");
}

TEST_F(StoreFaults, OperationThatOutlivesItsTimeBetweenStatementsStopsBeforeTheNext) {
    const auto took = expect_cut([] {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        tx.exec("insert into arqmesas (codmesa, sitmesa, vrtotal) values (3, 'O', 0)");
        std::this_thread::sleep_for(kOperationTimeout +
                                    100ms);  // work outside the store, e.g. a slow printer
        tx.exec("select 1");
        tx.commit();
    });
    EXPECT_LT(took, kOperationTimeout + 1500ms);
    EXPECT_EQ(pg().value(db_, "select count(*) from arqmesas"), "0");
    // That connection was rolled back cleanly and can serve again.
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_EQ(conn.query("select 4").as_int(0, 0), 4);
}

// A client that goes silent inside a transaction (its packets, rollback
// included, never reach the store) must not hold the table's rows for ever.
TEST_F(StoreFaults, TransactionWhoseClientFellSilentFreesItsLocks) {
    pg().exec(db_, "insert into arqmesas (codmesa, sitmesa, vrtotal) values (5, 'O', 0)");
    Connection silent(kConexaoLumbraEstoque);
    const int pid = silent.backend_pid();
    Transaction tx(silent);
    tx.exec("select 1 from arqmesas where codmesa = 5 for update");
    // Nothing more is sent on that connection from here on.
    EXPECT_TRUE(backend_gone(pid, 2 * kOperationTimeout + 3s))
        << "the silent transaction kept its backend";
    Connection other(kConexaoLumbraEstoque);
    Transaction next(other);
    EXPECT_NO_THROW(next.exec("select 1 from arqmesas where codmesa = 5 for update nowait"));
    next.commit();
}

TEST_F(StoreFaults, ManyPausedOperationsAllEndAtTheirDeadline) {
    // Eight operations, each with its own backend paused mid-statement.
    std::vector<std::thread> threads;
    std::vector<int> pids(8, 0);
    std::vector<Clock::duration> took(8);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        threads.emplace_back([&, i] {
            took[i] = expect_cut([&] {
                Connection conn(kConexaoLumbraEstoque);
                pids[i] = conn.backend_pid();
                pause(pids[i]);
                (void)conn.query("select 1");
            });
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& d : took) EXPECT_LT(d, kOperationTimeout + 700ms);
    for (int pid : pids) resume(pid);
    for (int pid : pids) EXPECT_TRUE(backend_gone(pid, 5s)) << pid;
}

enum class On { fiber, thread };

class StoppedStore : public StoreFaults, public testing::WithParamInterface<On> {
  protected:
    // Runs body on a fiber of the loop, or on a thread of its own.
    std::future<void> start(test::FiberThread& loop, std::function<void()> body) {
        if (GetParam() == On::fiber) return loop.run(std::move(body));
        return std::async(std::launch::async, std::move(body));
    }
};

// Two operations, each with its backend paused mid-statement: the one due
// first ends at its deadline, cut and counted once, while the one due much
// later (on the same event loop, or another thread) waits on and gets its
// answer once its backend runs again. On a fiber the loop serves others all
// along.
TEST_P(StoppedStore, StatementEndsAtItsDeadlineWhileALaterOneWaitsOn) {
    test::FiberThread loop;
    std::atomic<int> later_pid{0};
    int later_answer = 0;
    auto later = start(loop, [&] {
        Connection conn(kConexaoLumbraEstoque, 60s);
        const int pid = conn.backend_pid();
        pause(pid);
        later_pid = pid;
        later_answer = conn.query("select 5").as_int(0, 0);
    });
    for (int i = 0; i < 500 && later_pid == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(later_pid, 0);

    const auto cuts = metrics::read(metrics::store().watchdog_cuts);
    int due_pid = 0;
    Clock::duration took{};
    auto due = start(loop, [&] {
        took = expect_cut([&] {
            Connection conn(kConexaoLumbraEstoque);
            due_pid = conn.backend_pid();
            pause(due_pid);
            (void)conn.query("select 1");
        });
    });
    for (const auto until = Clock::now() + 10s;
         due.wait_for(0ms) != std::future_status::ready && Clock::now() < until;) {
        if (GetParam() == On::fiber) {
            EXPECT_TRUE(loop.responsive(300ms));
        }
        std::this_thread::sleep_for(50ms);
    }
    if (due.wait_for(0ms) != std::future_status::ready) {
        resume(due_pid);  // so both operations end and the test can
        resume(later_pid);
        FAIL() << "the paused statement outlived its deadline";
    }
    due.get();
    EXPECT_GE(took, kOperationTimeout - 50ms);
    EXPECT_LT(took, kOperationTimeout + 700ms);
    EXPECT_EQ(metrics::read(metrics::store().watchdog_cuts) - cuts, 1U);

    EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout) << "the later one was cut too";
    resume(later_pid);
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    later.get();
    EXPECT_EQ(later_answer, 5);
    EXPECT_EQ(metrics::read(metrics::store().watchdog_cuts) - cuts, 1U);

    // The cut connection's backend finds its client gone once it runs again.
    resume(due_pid);
    EXPECT_TRUE(backend_gone(due_pid, 5s));
}

INSTANTIATE_TEST_SUITE_P(Table, StoppedStore, testing::Values(On::fiber, On::thread),
                         [](const auto& row) {
                             return std::string(row.param == On::fiber ? "fiber" : "thread");
                         });

}  // namespace
}  // namespace dz::data
