#pragma once
// The one way into work that cannot be made non-blocking: a printer port, a
// CUPS queue, a host name lookup, a cancel request to the store. A request's
// fiber hands such work to the blocking pool and waits suspended, so its I/O
// thread goes on serving its other connections; on any other thread the work
// runs right where it is asked.
//
// The pool keeps two threads and grows, up to DAZAVUD_WORKERS (16 unless set),
// in place of tasks stuck for long (a printer that does not take its job), as
// WorkerPool describes.

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/fiber.hpp"
#include "common/task.hpp"
#include "common/worker_pool.hpp"

namespace dz::blocking {

// The process-wide pool, started on first use.
[[nodiscard]] WorkerPool& pool();

// Queues task on the pool without waiting for it (a cancel request, say).
void post(Task task);

[[nodiscard]] WorkerPool::Stats stats();

// Runs work and returns what it returned, or rethrows what it threw: on a
// fiber, on the pool while the fiber waits; elsewhere, right here.
template <class Work>
std::invoke_result_t<Work&> run(Work work) {
    using Result = std::invoke_result_t<Work&>;
    if (!fiber::active()) return work();
    using Kept = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    std::optional<Kept> result;
    std::exception_ptr error;
    // Set by the pool's thread once it is done handing the fiber back: until
    // then that thread is still inside the post to the fiber's loop, which must
    // not end (the server stopping) under it.
    std::atomic<bool> handed_back{false};
    fiber::suspend([&](fiber::Resume resume) {
        pool().post([&, resume] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    result.emplace(true);
                } else {
                    result.emplace(work());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // The fiber goes on on its own thread, never on the pool's.
            resume.post();
            handed_back.store(true, std::memory_order_release);
        });
    });
    while (!handed_back.load(std::memory_order_acquire)) std::this_thread::yield();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace dz::blocking
