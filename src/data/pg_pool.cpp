#include "data/pg_pool.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "common/error.hpp"
#include "common/metrics.hpp"
#include "data/UPoolConnection.hpp"
#include "data/pg_login.hpp"

namespace dz::data::detail {
namespace {

// A connection that may serve another operation: libpq's own view, no system call.
bool reusable(const PGconn* conn) {
    return conn != nullptr && PQstatus(conn) == CONNECTION_OK &&
           PQtransactionStatus(conn) == PQTRANS_IDLE;
}

}  // namespace

void ConnDeleter::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }

namespace {
// Operations waiting in any pool: what operations_queue() reads without a lock.
std::atomic<std::size_t> waiting_anywhere{0};
}  // namespace

void Pool::WaitQueue::push_back(Waiter* waiter) {
    queue_.push_back(waiter);
    waiting_anywhere.fetch_add(1, std::memory_order_relaxed);
}

Pool::Waiter* Pool::WaitQueue::pop_front() {
    Waiter* oldest = queue_.front();
    queue_.pop_front();
    waiting_anywhere.fetch_sub(1, std::memory_order_relaxed);
    return oldest;
}

void Pool::WaitQueue::erase(const Waiter* waiter) {
    if (std::erase(queue_, waiter) != 0) waiting_anywhere.fetch_sub(1, std::memory_order_relaxed);
}

Pool::Pool(Definition definition) : definition_(std::move(definition)) {}
Pool::~Pool() = default;

std::unique_ptr<PhysicalConnection> Pool::connect(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
        throw StoreError("The store operation ran out of time before it could connect", "57014");
    }
    auto physical = std::make_unique<PhysicalConnection>();
    physical->conn =
        log_in(definition_.params, std::min(deadline, now + definition_.connect_timeout));
    physical->cancel.reset(PQgetCancel(physical->conn.get()), &PQfreeCancel);
    return physical;
}

std::unique_ptr<PhysicalConnection> Pool::acquire(
    std::chrono::steady_clock::time_point operation_deadline) {
    if (definition_.pool_size == 0) return connect(operation_deadline);

    std::unique_lock lock(mutex_);
    const auto deadline = std::min(operation_deadline,
                                   std::chrono::steady_clock::now() + definition_.connect_timeout);
    for (;;) {
        // Idle connections are only there while nobody waits (release hands
        // them over otherwise), so taking one overtakes no one. Release kept
        // or handed over only a reusable one, and nothing has called libpq on
        // it since.
        if (!idle_.empty()) {
            auto candidate = std::move(idle_.back());
            idle_.pop_back();
            return candidate;
        }
        if (open_ < definition_.pool_size && connecting_ < kMaxConnecting) {
            ++open_;  // reserve the slot, connect without holding the lock
            ++connecting_;
            lock.unlock();
            try {
                auto connection = connect(operation_deadline);
                lock.lock();
                --connecting_;
                wake_oldest_to_retry();  // another login may start now
                return connection;
            } catch (...) {
                lock.lock();
                --open_;
                --connecting_;
                wake_oldest_to_retry();
                throw;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw StoreError("No free connection on [" + definition_.name + "] within the time-out",
                             "08004");
        }
        Waiter self;
        metrics::add(metrics::store().waited);
        waiters_.push_back(&self);
        while (self.handed == nullptr && !self.retry &&
               self.wake.wait_until(lock, deadline) != std::cv_status::timeout) {
        }
        // Whoever woke us took us off the queue; on a time-out we leave it ourselves.
        waiters_.erase(&self);
        if (self.handed) return std::move(self.handed);
    }
}

void Pool::wake_oldest_to_retry() {
    // Only when the oldest can really connect: woken for nothing, it would
    // queue again behind everyone who came after it.
    if (waiters_.empty() || open_ >= definition_.pool_size || connecting_ >= kMaxConnecting) return;
    Waiter* oldest = waiters_.pop_front();
    oldest->retry = true;
    oldest->wake.notify_all();
}

void Pool::release(std::unique_ptr<PhysicalConnection> connection) noexcept {
    if (!connection) return;
    if (definition_.pool_size == 0) return;  // closes it
    const bool keep = !connection->cut && reusable(connection->conn.get());
    if (keep) connection->reused = true;
    {
        std::lock_guard lock(mutex_);
        if (!keep) {
            --open_;
            wake_oldest_to_retry();  // its slot may serve a new connection
        } else if (waiters_.empty()) {
            idle_.push_back(std::move(connection));
        } else {
            Waiter* oldest = waiters_.pop_front();
            oldest->handed = std::move(connection);
            oldest->wake.notify_all();
        }
    }
    // A dropped connection is closed here, after the lock is released.
}

void Pool::replace(std::unique_ptr<PhysicalConnection>& connection,
                   std::chrono::steady_clock::time_point deadline) {
    connection.reset();
    try {
        connection = connect(deadline);
    } catch (...) {
        if (definition_.pool_size != 0) {
            std::lock_guard lock(mutex_);
            --open_;
            wake_oldest_to_retry();
        }
        throw;
    }
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{open_, idle_.size(), waiters_.size()};
}

namespace {
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<Pool>, std::less<>>& registry() {
    static std::map<std::string, std::shared_ptr<Pool>, std::less<>> instance;
    return instance;
}
}  // namespace

void register_definition(Definition definition) {
    auto pool = std::make_shared<Pool>(std::move(definition));
    std::lock_guard lock(registry_mutex);
    registry()[pool->definition().name] = std::move(pool);
}

std::shared_ptr<Pool> find_pool(std::string_view name) {
    std::lock_guard lock(registry_mutex);
    const auto it = registry().find(name);
    if (it == registry().end()) {
        throw StoreError("Connection definition [" + std::string(name) + "] is not registered");
    }
    return it->second;
}

void clear_definitions() {
    std::lock_guard lock(registry_mutex);
    registry().clear();
}

std::vector<std::pair<std::string, Pool::Stats>> pool_stats() {
    std::vector<std::shared_ptr<Pool>> pools;
    {
        std::lock_guard lock(registry_mutex);
        for (const auto& [name, pool] : registry()) pools.push_back(pool);
    }
    std::vector<std::pair<std::string, Pool::Stats>> out;
    out.reserve(pools.size());
    for (const auto& pool : pools) out.emplace_back(pool->definition().name, pool->stats());
    return out;
}

}  // namespace dz::data::detail

namespace dz::data {
bool operations_queue() noexcept {
    return detail::waiting_anywhere.load(std::memory_order_relaxed) != 0;
}
}  // namespace dz::data
