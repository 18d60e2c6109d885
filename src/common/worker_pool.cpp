#include "common/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace dz {
namespace {

WorkerPool::Options checked(WorkerPool::Options options) {
    options.limit = std::max<std::size_t>(options.limit, 1);
    options.core = std::clamp<std::size_t>(options.core, 1, options.limit);
    options.stuck_after = std::max(options.stuck_after, std::chrono::milliseconds(1));
    return options;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(checked(options)) {
    std::unique_lock lock(mutex_);
    try {
        for (std::size_t i = 0; i < options_.core; ++i) start_worker();
        supervisor_ = std::thread([this] { supervise(); });
    } catch (...) {
        lock.unlock();
        join();
        throw;
    }
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::start_worker() {
    Worker& worker = workers_.emplace_back();
    try {
        worker.thread = std::thread([this, &worker] { run(worker); });
    } catch (...) {
        workers_.pop_back();
        throw;
    }
    ++running_;
}

void WorkerPool::post(Task task) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Busy threads look at the queue before they sleep: only an idle one needs waking.
    const bool wake_worker = idle_ > 0;
    const bool wake_supervisor = supervisor_parked_;
    supervisor_parked_ = false;
    lock.unlock();
    if (wake_worker) work_ready_.notify_one();
    if (wake_supervisor) supervisor_wake_.notify_one();
}

void WorkerPool::run(Worker& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            self.busy = true;
            self.since = Clock::now();
            {
                Task task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                try {
                    task();
                } catch (...) {
                    // A task answers its own failures; one that escapes must not
                    // take a worker with it.
                }
            }  // the task, and what it owns, goes before the lock is taken again
            lock.lock();
            self.busy = false;
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool timed_out = false;
        if (running_ > options_.core) {
            timed_out = work_ready_.wait_for(lock, options_.idle_exit) == std::cv_status::timeout;
        } else {
            work_ready_.wait(lock);
        }
        --idle_;
        if (timed_out && queue_.empty() && !stopping_ && running_ > options_.core) break;
    }
    self.ended = true;
    --running_;
}

void WorkerPool::supervise() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Threads that ended for idleness are joined here, off the lock.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (!it->ended) {
                ++it;
                continue;
            }
            std::thread ended = std::move(it->thread);
            it = workers_.erase(it);
            lock.unlock();
            ended.join();
            lock.lock();
        }
        const std::size_t busy = busy_since(Clock::time_point::max());
        const std::size_t stuck = busy_since(Clock::now() - options_.stuck_after);
        // A thread in a long task stands in for none: replace it while work waits.
        std::size_t waiting = queue_.size();
        while (waiting > 0 && running_ - stuck < options_.core && running_ < options_.limit) {
            try {
                start_worker();
            } catch (const std::system_error&) {
                break;  // out of threads for now: try again on the next look
            }
            --waiting;
        }
        if (busy == 0 && queue_.empty()) {
            // Nothing runs: sleep until a task is posted.
            supervisor_parked_ = true;
            supervisor_wake_.wait(lock, [this] { return !supervisor_parked_ || stopping_; });
        } else {
            supervisor_wake_.wait_for(
                lock, std::max(options_.stuck_after / 2, std::chrono::milliseconds(1)));
        }
    }
}

void WorkerPool::join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    supervisor_wake_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    // With the supervisor gone nobody adds or removes workers; each thread runs
    // the queue dry before it ends.
    for (auto& worker : workers_) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    std::lock_guard lock(mutex_);
    workers_.clear();
}

WorkerPool::Stats WorkerPool::stats() const {
    std::lock_guard lock(mutex_);
    return {running_, busy_since(Clock::time_point::max()), queue_.size()};
}

std::size_t WorkerPool::busy_since(Clock::time_point before) const {
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [before](const Worker& worker) {
            return !worker.ended && worker.busy && worker.since <= before;
        }));
}

}  // namespace dz
