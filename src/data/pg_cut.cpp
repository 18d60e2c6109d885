#include "data/pg_cut.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "common/blocking.hpp"
#include "common/metrics.hpp"

namespace dz::data::detail {
namespace {

// A cancel request blocks in libpq until the postmaster answers, for ever
// while it is stopped, so requests go to the blocking pool, a few threads'
// worth at a time (the pool's other work, printing, keeps the rest); past so
// many waiting, only the socket is cut.
constexpr std::size_t kMaxCancels = 64;
constexpr std::size_t kCancelsAtOnce = 4;

struct Cancels {
    std::mutex mutex;
    std::deque<std::shared_ptr<PGcancel>> queued;
    std::size_t running = 0;  // tasks on the blocking pool
};

// Shared with every task, so it outlives the pool's last one at exit.
const std::shared_ptr<Cancels>& cancels() {
    static const auto instance = std::make_shared<Cancels>();
    return instance;
}

void send_queued(const std::shared_ptr<Cancels>& state) {
    for (;;) {
        std::shared_ptr<PGcancel> next;
        {
            std::lock_guard lock(state->mutex);
            if (state->queued.empty()) {
                --state->running;
                return;
            }
            next = std::move(state->queued.front());
            state->queued.pop_front();
        }
        char message[256];
        (void)PQcancel(next.get(), message, sizeof message);
    }
}

void cancel_later(std::shared_ptr<PGcancel> cancel) {
    if (!cancel) return;
    const auto& state = cancels();
    {
        std::lock_guard lock(state->mutex);
        if (state->queued.size() + state->running >= kMaxCancels) return;
        state->queued.push_back(std::move(cancel));
        if (state->running >= kCancelsAtOnce) return;
        ++state->running;
    }
    try {
        blocking::post([state] { send_queued(state); });
    } catch (...) {
        std::lock_guard lock(state->mutex);
        --state->running;
        throw;
    }
}

}  // namespace

void cut(PhysicalConnection& connection) noexcept {
    connection.cut = true;
    metrics::add(metrics::store().watchdog_cuts);
    // shutdown, not close: the descriptor stays libpq's until PQfinish.
    const int fd = PQsocket(connection.conn.get());
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    try {
        cancel_later(connection.cancel);
    } catch (...) {
        // Out of memory or threads: the cut socket alone ends the session.
    }
}

}  // namespace dz::data::detail
