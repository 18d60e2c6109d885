#include "common/blocking.hpp"

#include "common/env.hpp"

namespace dz::blocking {

WorkerPool& pool() {
    // Never destroyed: a task may block for ever (a cancel request to a
    // stopped store, a printer that never answers), and the process's exit
    // must not wait for it. By then the server has waited for every request,
    // and so for every task a request handed over.
    static WorkerPool& threads = *new WorkerPool([] {  // NOLINT(cppcoreguidelines-owning-memory)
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
