#include "common/fiber.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cassert>
#include <cstddef>
#include <utility>

#include "common/fiber_loop.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define DZ_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(DZ_FIBER_ASAN)
#define DZ_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(DZ_FIBER_TSAN)
#define DZ_FIBER_TSAN 1
#endif

#ifdef DZ_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef DZ_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace dz::fiber {
namespace ctx = boost::context;

namespace {

// What a request needs: the pipeline, a service, libpq and the answer's
// rendering use a few tens of KiB. The sanitizers' frames are several times
// larger. The guard page below each stack turns an overflow into a crash.
#if defined(DZ_FIBER_ASAN) || defined(DZ_FIBER_TSAN)
constexpr std::size_t kStackSize = std::size_t{2} * 1024 * 1024;
#else
constexpr std::size_t kStackSize = std::size_t{256} * 1024;
#endif
// Stacks kept per thread for the next fibers, so a request costs no mmap.
constexpr std::size_t kStacksKept = 64;

struct StackShelf {
    std::vector<ctx::stack_context> free;
    StackShelf() = default;
    StackShelf(const StackShelf&) = delete;
    StackShelf& operator=(const StackShelf&) = delete;
    ~StackShelf() {
        ctx::protected_fixedsize_stack maker(kStackSize);
        for (auto& stack : free) maker.deallocate(stack);
    }
};
thread_local StackShelf shelf;

// The exception-handling state the C++ runtime keeps per thread (the Itanium
// C++ ABI's __cxa_eh_globals: the exceptions being handled, the count of those
// in flight). A fiber suspended inside a catch block must find its own state
// when it goes on, not that of another fiber that caught something meanwhile,
// so each switch trades the thread's state for the fiber's.
struct EhState {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};
void trade_eh_state(EhState& saved) noexcept {
    auto* globals = reinterpret_cast<EhState*>(abi::__cxa_get_globals());
    std::swap(*globals, saved);
}

std::atomic<std::size_t> fibers_alive{0};

}  // namespace

struct Fiber {
    Executor executor;
    Task body;
    ctx::fiber other;  // the side of the switch we are not on
    ctx::stack_context stack{};
    bool done = false;
    EhState eh;
    std::array<void*, kLocalSlots> local{};  // local_slot()
#ifdef DZ_FIBER_ASAN
    void* fake_stack = nullptr;
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
#ifdef DZ_FIBER_TSAN
    void* tsan_fiber = nullptr;
    void* tsan_caller = nullptr;
#endif
};

namespace {

thread_local Fiber* current = nullptr;

// Boost.Context's stack allocator, backed by this thread's shelf. A fiber
// starts, runs and ends on one thread, so its stack goes back where it came from.
struct ShelvedStack {
    Fiber* owner;
    ctx::stack_context allocate() {
        ctx::stack_context stack{};
        if (!shelf.free.empty()) {
            stack = shelf.free.back();
            shelf.free.pop_back();
        } else {
            stack = ctx::protected_fixedsize_stack(kStackSize).allocate();
        }
        owner->stack = stack;
        return stack;
    }
    void deallocate(ctx::stack_context& stack) noexcept {
#ifdef DZ_FIBER_ASAN
        // Frames left by the final switch may keep their red zones poisoned.
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
        if (shelf.free.size() < kStacksKept) {
            shelf.free.push_back(stack);
        } else {
            ctx::protected_fixedsize_stack(kStackSize).deallocate(stack);
        }
    }
};

// On the fiber, after a switch into it has landed.
void landed_on_fiber([[maybe_unused]] Fiber& fiber) noexcept {
#ifdef DZ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fiber.fake_stack, &fiber.caller_bottom, &fiber.caller_size);
#endif
}

// On the fiber, just before it switches back to its thread's loop; ending:
// it never comes back.
void leaving_fiber([[maybe_unused]] Fiber& fiber, [[maybe_unused]] bool ending) noexcept {
#ifdef DZ_FIBER_ASAN
    __sanitizer_start_switch_fiber(ending ? nullptr : &fiber.fake_stack, fiber.caller_bottom,
                                   fiber.caller_size);
#endif
#ifdef DZ_FIBER_TSAN
    __tsan_switch_to_fiber(fiber.tsan_caller, 0);
#endif
}

// From the thread's loop into the fiber, until it waits again or ends.
void switch_into(Fiber* fiber) {
    assert(current == nullptr && "a fiber is resumed from its thread's loop only");
    current = fiber;
    trade_eh_state(fiber->eh);
#ifdef DZ_FIBER_ASAN
    void* loop_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&loop_fake_stack,
                                   static_cast<char*>(fiber->stack.sp) - fiber->stack.size,
                                   fiber->stack.size);
#endif
#ifdef DZ_FIBER_TSAN
    fiber->tsan_caller = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber->tsan_fiber, 0);
#endif
    fiber->other = std::move(fiber->other).resume();
#ifdef DZ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(loop_fake_stack, nullptr, nullptr);
#endif
    trade_eh_state(fiber->eh);
    current = nullptr;
    if (fiber->done) {
#ifdef DZ_FIBER_TSAN
        __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
        delete fiber;  // NOLINT(cppcoreguidelines-owning-memory): owned by its own run
        fibers_alive.fetch_sub(1);
    }
}

}  // namespace

void start(Executor executor, Task body) {
    auto* fiber = new Fiber{};  // NOLINT(cppcoreguidelines-owning-memory): freed as it ends
    fiber->executor = std::move(executor);
    fiber->body = std::move(body);
#ifdef DZ_FIBER_TSAN
    fiber->tsan_fiber = __tsan_create_fiber(0);
#endif
    fiber->other = ctx::fiber(std::allocator_arg, ShelvedStack{fiber},
                              [fiber](ctx::fiber&& loop) -> ctx::fiber {
                                  fiber->other = std::move(loop);
                                  landed_on_fiber(*fiber);
                                  fiber->body();
                                  fiber->body = {};  // what it holds goes while on the fiber
                                  fiber->done = true;
                                  leaving_fiber(*fiber, true);
                                  return std::move(fiber->other);
                              });
    fibers_alive.fetch_add(1);
    switch_into(fiber);
}

bool active() noexcept { return current != nullptr; }

void*& local_slot(std::size_t which) noexcept {
    thread_local std::array<void*, kLocalSlots> thread_slots{};
    return current != nullptr ? current->local[which] : thread_slots[which];
}

const Executor& executor() noexcept { return current->executor; }

std::size_t alive() noexcept { return fibers_alive.load(); }

void Resume::operator()() const { switch_into(fiber_); }

void Resume::post() const {
    // The fiber is suspended, so it and its executor stay until this runs.
    boost::asio::post(fiber_->executor, Resume(fiber_));
}

struct Condition::Parked {
    explicit Parked(const Executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;  // the deadline, cancelled by a notification
    bool notified = false;
};

void suspend(const std::function<void(Resume)>& arm) {
    Fiber* fiber = current;
    assert(fiber != nullptr && "suspend() on a fiber only");
    arm(Resume(fiber));
    leaving_fiber(*fiber, false);
    fiber->other = std::move(fiber->other).resume();
    landed_on_fiber(*fiber);
}

std::cv_status Condition::wait_until(std::unique_lock<std::mutex>& lock,
                                     Clock::time_point deadline) {
    if (!active()) return threads_.wait_until(lock, deadline);
    auto parked = std::make_shared<Parked>(executor());
    parked->timer.expires_at(deadline);
    fibers_.push_back(parked);
    lock.unlock();
    // A notification reaches this thread as a posted handler, which cannot run
    // before the fiber is suspended: the wait below is armed by then.
    suspend([&](Resume resume) {
        parked->timer.async_wait([resume](const boost::system::error_code&) { resume(); });
    });
    lock.lock();
    if (parked->notified) return std::cv_status::no_timeout;
    std::erase(fibers_, parked);
    return Clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void Condition::notify_all() {
    threads_.notify_all();
    for (auto& parked : fibers_) {
        parked->notified = true;
        boost::asio::post(parked->timer.get_executor(), [parked] { parked->timer.cancel(); });
    }
    fibers_.clear();
}

void sleep_until(Condition::Clock::time_point deadline) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    Condition never_notified;
    while (Condition::Clock::now() < deadline &&
           never_notified.wait_until(lock, deadline) == std::cv_status::no_timeout) {
    }
}

}  // namespace dz::fiber
