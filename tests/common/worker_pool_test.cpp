// The worker pool: a few threads for good, more in place of stuck tasks.
#include "common/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dz {
namespace {

using namespace std::chrono_literals;

// Holds the tasks that wait on it until opened.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_cv_;
    bool open_ = false;
};

// Polls until the condition holds or five seconds pass.
template <class Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

WorkerPool::Options options(std::size_t core, std::size_t limit) {
    WorkerPool::Options o;
    o.core = core;
    o.limit = limit;
    o.stuck_after = 20ms;
    o.idle_exit = 50ms;
    return o;
}

TEST(WorkerPool, RunsTasksInTheOrderPostedAndJoinRunsWhatIsQueued) {
    std::vector<int> seen;
    WorkerPool pool(options(1, 1));
    Gate gate;
    pool.post([&] { gate.wait(); });
    for (int i = 0; i < 100; ++i) pool.post([&seen, i] { seen.push_back(i); });
    gate.open();
    pool.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);

    // After join a task is dropped, never run.
    bool ran = false;
    pool.post([&ran] { ran = true; });
    pool.join();
    EXPECT_FALSE(ran);
}

TEST(WorkerPool, StuckTasksAreReplacedUpToTheLimitAndExtraThreadsEnd) {
    WorkerPool pool(options(2, 3));
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) pool.post([&] { gate.wait(); });
    // Two threads are stuck; a third starts and is stuck too; the limit stops there.
    std::atomic<bool> behind{false};
    pool.post([&] { behind = true; });
    EXPECT_TRUE(eventually([&] { return pool.stats().busy == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pool.stats().threads, 3u);
    EXPECT_FALSE(behind.load()) << "the limit holds even with every thread stuck";

    gate.open();
    EXPECT_TRUE(eventually([&] { return behind.load(); }));
    // The extra thread ends once idle; the core stays and still works.
    EXPECT_TRUE(eventually([&] { return pool.stats().threads == 2; }));
    pool.post([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
}

TEST(WorkerPool, ATaskStuckInTheCoreDoesNotHoldUpTheNext) {
    WorkerPool pool(options(1, 4));
    Gate gate;
    pool.post([&] { gate.wait(); });
    std::atomic<bool> next{false};
    pool.post([&] { next = true; });
    EXPECT_TRUE(eventually([&] { return next.load(); }));
    gate.open();
}

TEST(WorkerPool, ATaskThatThrowsLeavesItsWorkerRunning) {
    WorkerPool pool(options(1, 1));
    std::atomic<bool> ran{false};
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(pool.stats().threads, 1u);
}

TEST(WorkerPool, BusyCoreTakesQueuedWorkWithoutGrowing) {
    // Short tasks keep the core busy and the queue full, but none is stuck:
    // the pool must not grow for load alone.
    WorkerPool::Options o = options(2, 8);
    o.stuck_after = 1s;
    WorkerPool pool(o);
    std::atomic<int> done{0};
    for (int i = 0; i < 2000; ++i) {
        pool.post([&] {
            std::this_thread::sleep_for(100us);
            ++done;
        });
    }
    EXPECT_TRUE(eventually([&] { return done.load() == 2000; }));
    EXPECT_EQ(pool.stats().threads, 2u);
}

}  // namespace
}  // namespace dz
