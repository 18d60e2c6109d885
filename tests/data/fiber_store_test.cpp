// Store operations on fibers of one event-loop thread, as the server runs
// requests: they wait for the store together, queue for the pool in order and
// end at their deadline, and the thread stays free for others all along.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "data/UPoolConnection.hpp"
#include "support/fiber_thread.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"

namespace dz::data {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScopedEnv;

class StoreOnFibers : public test::ScratchStoreTest {
  protected:
    int sleeping_backends() {
        return std::stoi(value(
            "select count(*) from pg_stat_activity where query = 'select pg_sleep(2) as dormiu'"));
    }
    // Waits (bounded) until the store shows `count` backends sleeping at once.
    bool sleeping_together(int count) {
        for (int i = 0; i < 300; ++i) {
            if (sleeping_backends() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(StoreOnFibers, OperationsOnOneThreadWaitForTheStoreTogether) {
    test::FiberThread loop;
    std::vector<std::future<void>> reads;
    reads.reserve(6);
    for (int i = 0; i < 6; ++i) {
        reads.push_back(loop.run([] {
            Connection conn(kConexaoLumbraEstoque);
            EXPECT_EQ(conn.query("select pg_sleep(2) as dormiu").row_count(), 1);
        }));
    }
    EXPECT_TRUE(sleeping_together(6)) << sleeping_backends() << " of 6 at once";
    EXPECT_TRUE(loop.responsive(500ms));
    for (auto& read : reads) {
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
        read.get();
    }
}

// Six fibers, a pool of one: each gets the connection in the order it asked.
TEST_F(StoreOnFibers, FibersQueueForThePoolFirstComeFirstServed) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    pg().use_store(db_);
    test::FiberThread loop;
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::future<void>> operations;
    operations.reserve(6);
    for (int i = 0; i < 6; ++i) {
        operations.push_back(loop.run([&, i] {
            Connection conn(kConexaoLumbraEstoque);
            (void)conn.query("select pg_sleep(0.05)");
            std::lock_guard lock(mutex);
            served.push_back(i);
        }));
    }
    for (auto& operation : operations) {
        ASSERT_EQ(operation.wait_for(10s), std::future_status::ready);
        operation.get();
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Statements far larger than the socket's buffers: each fiber's send waits
// for the socket to take more while the others go on, and every one arrives
// whole.
TEST_F(StoreOnFibers, StatementsLargerThanTheSocketBuffersAreSentWhole) {
    test::FiberThread loop;
    std::vector<std::future<void>> reads;
    reads.reserve(3);
    for (int i = 0; i < 3; ++i) {
        reads.push_back(loop.run([i] {
            const std::string text(std::size_t{8} << 20, static_cast<char>('a' + i));
            Params p;
            p.set("texto", text);
            const auto rs = read(kConexaoLumbraEstoque,
                                 "select length(:texto) as n, "
                                 ":texto = repeat(:letra, length(:texto)) as same",
                                 p.set("letra", std::string(1, static_cast<char>('a' + i))));
            EXPECT_EQ(rs.as_int(0, "n"), 8 << 20);
            EXPECT_TRUE(rs.as_bool(0, "same"));
        }));
    }
    for (auto& r : reads) {
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
        r.get();
    }
}

// Results far larger than the socket's buffers and libpq's reads: each one
// takes many waits on the socket in one lease, and every one arrives whole.
TEST_F(StoreOnFibers, ResultsLargerThanTheSocketBuffersComeWhole) {
    test::FiberThread loop;
    std::vector<std::future<void>> reads;
    reads.reserve(3);
    for (int i = 0; i < 3; ++i) {
        reads.push_back(loop.run([i] {
            const std::string letra(1, static_cast<char>('a' + i));
            Connection conn(kConexaoLumbraEstoque);
            for (int round = 0; round < 3; ++round) {
                const auto rs = conn.query("select repeat(:letra, 8 << 20) as texto",
                                           Params().set("letra", letra));
                const std::string texto = rs.as_text(0, "texto");
                EXPECT_EQ(texto.size(), std::size_t{8} << 20);
                EXPECT_EQ(texto.find_first_not_of(letra), std::string::npos);
                // and as many small rows, each a message of its own
                const auto rows = conn.query(
                    "select g, repeat(:letra, 100) as texto from generate_series(1, 80000) g",
                    Params().set("letra", letra));
                ASSERT_EQ(rows.row_count(), 80000);
                EXPECT_EQ(rows.as_int(79999, 0), 80000);
            }
        }));
    }
    for (auto& r : reads) {
        ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
        r.get();
    }
}

// A paused backend never answers: the statement's deadline ends the fiber's
// wait, and a fiber waiting for the pool behind it gets 08004 at its own,
// while the loop serves others throughout.
TEST_F(StoreOnFibers, DeadlinesEndWaitsOnAFiberWhileTheLoopStaysFree) {
    ScopedEnv deadline("DAZAVUD_DB_OPERATION_TIMEOUT_MS", "800");
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    ScopedEnv connect("DAZAVUD_DB_CONNECT_TIMEOUT", "1");
    pg().use_store(db_);
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
    }
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    test::FiberThread loop;
    std::string cut;
    std::string queued;
    Clock::duration took{};
    auto paused = loop.run([&] {
        const auto start = Clock::now();
        try {
            Connection conn(kConexaoLumbraEstoque);
            (void)conn.query("select 1");
        } catch (const StoreError& e) {
            cut = e.sqlstate();
        }
        took = Clock::now() - start;
    });
    auto behind = loop.run([&] {
        try {
            // A deadline of its own, long before the first one's cut frees the slot.
            Connection conn(kConexaoLumbraEstoque, 300ms);
        } catch (const StoreError& e) {
            queued = e.sqlstate();
        }
    });
    EXPECT_TRUE(loop.responsive(300ms));
    const bool ended = paused.wait_for(5s) == std::future_status::ready &&
                       behind.wait_for(5s) == std::future_status::ready;
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(cut, "57014");
    EXPECT_LT(took, 800ms + 700ms);
    EXPECT_EQ(queued, "08004");
}

// A lease's later round trips wait on a watch of the socket kept for the
// lease: they get their answers and leave no descriptor behind, nor does a
// connection that ended and was replaced, and the deadline still cuts a
// statement that hangs after several have run.
TEST_F(StoreOnFibers, ALeaseOfManyRoundTripsKeepsItsDeadlineAndLeavesNoDescriptor) {
    ScopedEnv deadline("DAZAVUD_DB_OPERATION_TIMEOUT_MS", "800");
    pg().use_store(db_);
    const auto descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    test::FiberThread loop;
    // Warm: the pool's connection is open before the count.
    loop.run([] { (void)Connection(kConexaoLumbraEstoque).query("select 1"); }).get();
    const std::size_t before = descriptors();

    std::vector<std::string> sums;
    loop.run([&] {
            for (int lease = 0; lease < 20; ++lease) {
                Connection conn(kConexaoLumbraEstoque);
                for (int i = 1; i <= 5; ++i) {
                    sums.push_back(conn.query("select " + std::to_string(lease) + " + " +
                                              std::to_string(i) + " as soma")
                                       .as_text(0, "soma"));
                }
            }
        })
        .get();
    ASSERT_EQ(sums.size(), 100U);
    EXPECT_EQ(sums.front(), "1");
    EXPECT_EQ(sums.back(), "24");
    EXPECT_EQ(descriptors(), before);

    for (int round = 0; round < 3; ++round) {  // the connection ends; its next lease replaces it
        int pid = 0;
        loop.run([&] { pid = Connection(kConexaoLumbraEstoque).backend_pid(); }).get();
        pg().exec(db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
        while (value("select count(*) from pg_stat_activity where pid = " + std::to_string(pid)) !=
               "0")
            std::this_thread::sleep_for(10ms);
        loop.run([] { (void)Connection(kConexaoLumbraEstoque).query("select 1"); }).get();
    }
    EXPECT_EQ(descriptors(), before);

    std::string cut;
    std::atomic<int> paused{0};
    auto hangs = loop.run([&] {
        Connection conn(kConexaoLumbraEstoque);
        for (int i = 0; i < 3; ++i) (void)conn.query("select 1");
        paused = conn.backend_pid();
        ::kill(paused, SIGSTOP);
        try {
            (void)conn.query("select 2");
        } catch (const StoreError& e) {
            cut = e.sqlstate();
        }
    });
    EXPECT_TRUE(loop.responsive(300ms));
    const bool ended = hangs.wait_for(5s) == std::future_status::ready;
    if (paused != 0) ::kill(paused, SIGCONT);
    ASSERT_TRUE(ended);
    hangs.get();
    EXPECT_EQ(cut, "57014");
}

}  // namespace
}  // namespace dz::data
