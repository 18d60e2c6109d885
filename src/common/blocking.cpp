#include "common/blocking.hpp"

#include "common/env.hpp"

namespace dz::blocking {

WorkerPool& pool() {
    static WorkerPool threads([] {
        WorkerPool::Options options;
        options.core = 2;
        options.limit = env_number("DAZAVUD_WORKERS", 1, 1024).value_or(16);
        return options;
    }());
    return threads;
}

void post(Task task) { pool().post(std::move(task)); }

WorkerPool::Stats stats() { return pool().stats(); }

}  // namespace dz::blocking
