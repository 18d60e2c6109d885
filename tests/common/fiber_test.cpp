// Fibers on an event-loop thread: their waits suspend the fiber, never the
// thread, and each keeps its own state across a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/blocking.hpp"
#include "common/fiber_loop.hpp"
#include "support/fiber_thread.hpp"

namespace dz::fiber {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The C++ runtime keeps the exception being handled per thread. Two fibers
// suspended inside their catch blocks on one thread must each rethrow their
// own, and count none in flight.
TEST(Fiber, EachFiberRethrowsTheExceptionItIsHandling) {
    test::FiberThread loop;
    std::optional<Resume> first_waits;
    std::string first_saw;
    std::string second_saw;
    int in_flight = -1;
    auto first = loop.run([&] {
        try {
            throw std::runtime_error("first");
        } catch (const std::exception&) {
            suspend([&](Resume resume) { first_waits = resume; });
            in_flight = std::uncaught_exceptions();
            try {
                throw;
            } catch (const std::exception& again) {
                first_saw = again.what();
            }
        }
    });
    auto second = loop.run([&] {
        try {
            throw std::logic_error("second");
        } catch (const std::exception&) {
            // The first fiber goes on (and ends) while this one is inside its catch.
            suspend([&](Resume resume) {
                boost::asio::post(executor(), *first_waits);
                boost::asio::post(executor(), resume);
            });
            try {
                throw;
            } catch (const std::exception& again) {
                second_saw = again.what();
            }
        }
    });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    first.get();
    second.get();
    EXPECT_EQ(first_saw, "first");
    EXPECT_EQ(second_saw, "second");
    EXPECT_EQ(in_flight, 0);
    // A fiber ends just after its body: the loop's next turn comes after that.
    ASSERT_TRUE(loop.responsive(1s));
    EXPECT_EQ(alive(), 0U);
}

// One notification wakes a fiber and a thread waiting alike; a fiber that is
// never notified wakes at its deadline; the loop serves others meanwhile.
TEST(Fiber, ConditionSuspendsTheFiberAndWakesWaitersOfBothKinds) {
    test::FiberThread loop;
    std::mutex mutex;
    Condition condition;
    bool ready = false;
    std::optional<std::cv_status> unnotified;
    std::cv_status fiber_woke = std::cv_status::timeout;
    std::cv_status thread_woke = std::cv_status::timeout;
    auto on_fiber = loop.run([&] {
        std::unique_lock lock(mutex);
        const auto start = Clock::now();
        unnotified = condition.wait_until(lock, start + 150ms);
        EXPECT_GE(Clock::now() - start, 150ms);
        while (!ready) fiber_woke = condition.wait_until(lock, Clock::now() + 10s);
    });
    std::thread on_thread([&] {
        std::unique_lock lock(mutex);
        while (!ready) thread_woke = condition.wait_until(lock, Clock::now() + 10s);
    });
    EXPECT_TRUE(loop.responsive(1s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(loop.responsive(1s));
    {
        std::lock_guard lock(mutex);
        ready = true;
        condition.notify_all();
    }
    ASSERT_EQ(on_fiber.wait_for(5s), std::future_status::ready);
    on_thread.join();
    on_fiber.get();
    EXPECT_EQ(unnotified, std::cv_status::timeout);
    EXPECT_EQ(fiber_woke, std::cv_status::no_timeout);
    EXPECT_EQ(thread_woke, std::cv_status::no_timeout);
}

TEST(Fiber, BlockingWorkRunsOffTheLoopAndBringsBackItsResultOrFailure) {
    test::FiberThread loop;
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worked_on = loop_thread;
    int result = 0;
    std::string failure;
    auto done = loop.run([&] {
        result = blocking::run([&] {
            worked_on = std::this_thread::get_id();
            std::this_thread::sleep_for(300ms);
            return 42;
        });
        try {
            (void)blocking::run([]() -> int { throw std::runtime_error("no login"); });
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    });
    EXPECT_TRUE(loop.responsive(200ms));  // while the work sleeps
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(failure, "no login");
    EXPECT_NE(worked_on, loop_thread);
    // Off a fiber the work runs right where it is asked for.
    EXPECT_EQ(blocking::run([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

}  // namespace
}  // namespace dz::fiber
