#pragma once
// The threads that run the actions which may block: on the store, on a printer.
//
// A few threads do the work, enough to keep every core busy while some wait on
// the store. A hand-over to a sleeping thread costs a thread switch, so a pool
// of one thread per store connection would wake a thread for nearly every
// request. A task busy for long (a printer that does not take its job, a row
// lock held elsewhere) no longer counts as a worker: when work is waiting, the
// pool starts a thread in its place, up to a ceiling, and lets the extra
// threads go once they have been idle for a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/task.hpp"

namespace dz {

class WorkerPool {
  public:
    // A callable run once on a worker; move-only, so it may own an Asio handler.
    using Task = dz::Task;

    struct Options {
        std::size_t core = 4;    // threads kept for good
        std::size_t limit = 16;  // threads at most, counting those stuck in a long task
        // A task running longer than this is waiting on something, not working.
        std::chrono::milliseconds stuck_after{100};
        // An extra thread idle this long ends.
        std::chrono::milliseconds idle_exit{10000};
    };

    explicit WorkerPool(Options options);
    // Runs what is queued, then joins every thread (as join()).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task. Tasks run in the order posted. After join() a task is
    // dropped without running.
    void post(Task task);

    // Runs what is queued, then ends and joins every thread.
    void join();

    struct Stats {
        std::size_t threads;
        std::size_t busy;
        std::size_t queued;
    };
    [[nodiscard]] Stats stats() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        std::thread thread;
        bool busy = false;
        Clock::time_point since;  // when the task it runs began
        bool ended = false;       // its thread has returned and waits to be joined
    };

    void run(Worker& self);
    void supervise();
    void start_worker();  // mutex_ held
    // Threads running a task that began at or before the given time; mutex_ held.
    [[nodiscard]] std::size_t busy_since(Clock::time_point before) const;

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable supervisor_wake_;
    std::deque<Task> queue_;
    std::list<Worker> workers_;  // a list, so each Worker stays where its thread sees it
    std::size_t idle_ = 0;       // threads waiting for a task
    std::size_t running_ = 0;    // threads not yet ended
    bool supervisor_parked_ = false;
    bool stopping_ = false;
    std::thread supervisor_;
};

}  // namespace dz
