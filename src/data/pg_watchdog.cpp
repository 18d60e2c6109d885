#include "data/pg_watchdog.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/metrics.hpp"

namespace dz::data::detail {

struct DeadlineGuard::Entry {
    PGconn* conn;
    std::shared_ptr<PGcancel> cancel;
    Clock::time_point deadline;
    std::atomic<bool> fired{false};
};

namespace {

// A cancel request on a stopped postmaster blocks in libpq until it runs again,
// so each runs on a thread of its own that holds nothing but its PGcancel; past
// this many at once we only cut sockets.
constexpr int kMaxPendingCancels = 64;
std::atomic<int> pending{0};

void send_cancel(std::shared_ptr<PGcancel> cancel) {
    if (!cancel) return;
    if (pending.fetch_add(1) >= kMaxPendingCancels) {
        pending.fetch_sub(1);
        return;
    }
    std::thread([cancel = std::move(cancel)] {
        char message[256];
        (void)PQcancel(cancel.get(), message, sizeof message);
        pending.fetch_sub(1);
    }).detach();
}

class Watchdog {
  public:
    static Watchdog& instance() {
        static Watchdog watchdog;
        return watchdog;
    }

    // Every store call arms a guard, and almost every guard is disarmed long
    // before its deadline; waking the watchdog for each would cost a thread
    // switch per call. It is woken only when the new deadline comes before the
    // time it already means to look again.
    void arm(DeadlineGuard::Entry* entry) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
            armed_.emplace(entry->deadline, entry);
            wake = entry->deadline < next_look_;
        }
        if (wake) changed_.notify_one();
    }

    void disarm(DeadlineGuard::Entry* entry) {
        std::lock_guard lock(mutex_);
        auto [first, last] = armed_.equal_range(entry->deadline);
        for (auto it = first; it != last; ++it) {
            if (it->second == entry) {
                armed_.erase(it);
                return;
            }
        }
    }

    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

  private:
    Watchdog() = default;

    void loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const Clock::time_point now = Clock::now();
            if (armed_.empty() || now < armed_.begin()->first) {
                // A copy: the entry may be disarmed (and its node freed) while we
                // wait. With nothing armed the watchdog still looks every second,
                // so arming a guard with a later deadline need not wake it.
                next_look_ = armed_.empty() ? now + kIdleLook
                                            : std::min(armed_.begin()->first, now + kIdleLook);
                changed_.wait_until(lock, next_look_);
                next_look_ = Clock::time_point::min();  // awake: nobody needs to wake us
                continue;
            }
            const auto next = armed_.begin();
            DeadlineGuard::Entry* entry = next->second;
            armed_.erase(next);
            entry->fired.store(true);
            metrics::add(metrics::store().watchdog_cuts);
            // Under the lock the owner cannot disarm, so the socket is still its.
            // shutdown, not close: the descriptor stays libpq's until PQfinish.
            const int fd = PQsocket(entry->conn);
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            send_cancel(entry->cancel);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, DeadlineGuard::Entry*> armed_;
    std::thread thread_;
    bool stopping_ = false;
    static constexpr std::chrono::seconds kIdleLook{1};
    // When the watchdog will look at armed_ next on its own; min while it runs.
    Clock::time_point next_look_ = Clock::time_point::min();
};

}  // namespace

DeadlineGuard::DeadlineGuard(PGconn* conn, std::shared_ptr<PGcancel> cancel,
                             Clock::time_point deadline)
    : entry_(std::make_unique<Entry>()) {
    entry_->conn = conn;
    entry_->cancel = std::move(cancel);
    entry_->deadline = deadline;
    Watchdog::instance().arm(entry_.get());
}

DeadlineGuard::~DeadlineGuard() { Watchdog::instance().disarm(entry_.get()); }

bool DeadlineGuard::fired() const noexcept { return entry_->fired.load(); }

}  // namespace dz::data::detail
