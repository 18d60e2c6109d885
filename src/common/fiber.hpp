#pragma once
// Fibers: a request served on an I/O thread runs on a stack of its own, so that
// a wait inside it (for the store's answer, for a pooled connection, for another
// request's answer) suspends that stack and lets the thread go on serving other
// connections, instead of blocking the thread or handing the request to another
// one. Code on a fiber reads as plain blocking code; only the waits below know
// the difference, and each also works on an ordinary thread (it blocks there).
//
// A fiber never leaves the thread that started it, and it is resumed only from
// that thread's event loop (a handler of its context), never from inside
// another fiber.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/task.hpp"

namespace dz::fiber {

using Executor = boost::asio::any_io_executor;

struct Fiber;

// Starts body on a new fiber of the calling thread, which must be the thread
// running executor's context, and runs it until its first wait or its end.
// body must catch what it throws.
void start(Executor executor, Task body);

// Whether the caller runs on a fiber.
[[nodiscard]] bool active() noexcept;

// The executor of the calling fiber's thread; only while active().
[[nodiscard]] const Executor& executor() noexcept;

// Fibers alive in this process (started and not yet ended).
[[nodiscard]] std::size_t alive() noexcept;

// Goes on with a suspended fiber. Call it exactly once, from a handler running
// on the fiber's own thread; it returns when the fiber waits again or ends.
class Resume {
  public:
    explicit Resume(Fiber* fiber) noexcept : fiber_(fiber) {}
    void operator()() const;

  private:
    Fiber* fiber_;
};

// Suspends the calling fiber (active() must hold). arm runs first, on the
// fiber, and must arrange for the Resume it gets to be called once later.
void suspend(const std::function<void(Resume)>& arm);

// A condition variable that threads and fibers wait on alike: a thread blocks,
// a fiber is suspended until notified or until its deadline. Waiters and
// notify_all() hold the same mutex.
class Condition {
  public:
    using Clock = std::chrono::steady_clock;
    // As std::condition_variable::wait_until: lock is released while waiting.
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    void notify_all();

  private:
    struct Parked {
        explicit Parked(const Executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;  // the deadline, cancelled by a notification
        bool notified = false;
    };
    std::condition_variable threads_;
    std::vector<std::shared_ptr<Parked>> fibers_;
};

}  // namespace dz::fiber
