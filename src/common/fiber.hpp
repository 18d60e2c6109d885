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
// another fiber. Starting one, and waiting on the event loop itself, are in
// fiber_loop.hpp: this header keeps Asio out of its includers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/task.hpp"

namespace dz::fiber {

struct Fiber;

// Whether the caller runs on a fiber.
[[nodiscard]] bool active() noexcept;

// Pointers of the running fiber's own (or, off any fiber, the thread's): what
// a request's code below the pipeline needs to find of it, where a
// thread_local would be shared by every fiber of the thread. Null at first.
// Each user has its slot: 0 the commit witness, 1 a write's announcements.
inline constexpr std::size_t kLocalSlots = 2;
[[nodiscard]] void*& local_slot(std::size_t which = 0) noexcept;

// Fibers alive in this process (started and not yet ended).
[[nodiscard]] std::size_t alive() noexcept;

// Goes on with a suspended fiber. Call it exactly once, from a handler running
// on the fiber's own thread; it returns when the fiber waits again or ends.
class Resume {
  public:
    explicit Resume(Fiber* fiber) noexcept : fiber_(fiber) {}
    void operator()() const;
    // The same from any thread: the fiber goes on from its own loop, later.
    void post() const;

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
    struct Parked;  // a fiber's wait: its deadline timer, whether it was notified
    std::condition_variable threads_;
    std::vector<std::shared_ptr<Parked>> fibers_;
};

// Waits until the deadline: a fiber suspended, a thread blocked.
void sleep_until(Condition::Clock::time_point deadline);

}  // namespace dz::fiber
