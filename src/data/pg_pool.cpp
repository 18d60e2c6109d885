#include "data/pg_pool.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>

#include "common/error.hpp"
#include "common/fiber.hpp"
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

constexpr std::uint64_t kOneOpen = 1;
constexpr std::uint64_t kOneLogin = std::uint64_t{1} << 32;
constexpr std::uint64_t kOpenMask = kOneLogin - 1;

StoreError no_free_connection(const std::string& name) {
    return StoreError("No free connection on [" + name + "] within the time-out", "08004");
}

// This thread's index, dense from 0 in the order threads first ask. A fiber
// never leaves its thread, so what it leases goes back to the shard it came from.
std::size_t thread_index() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace

// Idle connections kept by the threads of one index, on cache lines of its own,
// so shards never share one between cores.
struct alignas(64) Pool::Shard {
    std::mutex mutex;
    std::vector<std::unique_ptr<PhysicalConnection>> idle;
    std::atomic<std::size_t> count{0};  // idle.size(), for a look without the lock

    // With mutex held.
    std::unique_ptr<PhysicalConnection> pop() {
        if (idle.empty()) return nullptr;
        auto connection = std::move(idle.back());
        idle.pop_back();
        count.store(idle.size(), std::memory_order_relaxed);
        return connection;
    }
    void push(std::unique_ptr<PhysicalConnection> connection) {
        idle.push_back(std::move(connection));
        count.store(idle.size(), std::memory_order_relaxed);
    }
    std::unique_ptr<PhysicalConnection> take() {
        std::lock_guard lock(mutex);
        return pop();
    }
};

struct Pool::Waiter {
    std::uint64_t ticket = 0;
    fiber::Condition wake;
    std::unique_ptr<PhysicalConnection> handed;  // a connection given to this waiter
    bool slot = false;                           // a slot and a login reserved for it
};

Pool::Pool(Definition definition)
    : definition_(std::move(definition)), shards_(std::make_unique<Shard[]>(kShards)) {}
Pool::~Pool() = default;

std::unique_ptr<PhysicalConnection> Pool::connect(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) {
        throw StoreError("The store operation ran out of time before it could connect", "57014");
    }
    auto physical = std::make_unique<PhysicalConnection>();
    physical->conn =
        log_in(definition_.params, std::min(deadline, now + definition_.connect_timeout));
    physical->cancel.reset(PQgetCancel(physical->conn.get()), &PQfreeCancel);
    return physical;
}

bool Pool::reserve_login() noexcept {
    std::uint64_t slots = slots_.load();
    do {
        if ((slots & kOpenMask) >= definition_.pool_size || (slots >> 32) >= kMaxConnecting) {
            return false;
        }
    } while (!slots_.compare_exchange_weak(slots, slots + kOneOpen + kOneLogin));
    return true;
}

void Pool::give_back(std::uint64_t units) noexcept {
    slots_.fetch_sub(units);
    // A waiter that came in meanwhile either saw what was given back or is
    // seen here: both sides change one atomic, then read the other's.
    if (waiting_.load() == 0) return;
    std::lock_guard lock(wait_mutex_);
    serve_waiters();
}

std::unique_ptr<PhysicalConnection> Pool::log_in_reserved(Clock::time_point deadline) {
    std::unique_ptr<PhysicalConnection> connection;
    try {
        connection = connect(deadline);
    } catch (...) {
        give_back(kOneLogin + kOneOpen);
        throw;
    }
    give_back(kOneLogin);  // another login may start now
    return connection;
}

std::unique_ptr<PhysicalConnection> Pool::acquire(Clock::time_point operation_deadline) {
    if (definition_.pool_size == 0) return connect(operation_deadline);
    const auto deadline = std::min(operation_deadline, Clock::now() + definition_.connect_timeout);
    // Release hands every connection and every free slot to the waiters while
    // there are any, so with none there is nobody to overtake. Release kept
    // or handed over only a reusable connection, and nothing has called libpq
    // on it since.
    if (waiting_.load() == 0) {
        const std::size_t home = thread_index() % kShards;
        if (auto connection = shards_[home].take()) return connection;
        if (reserve_login()) return log_in_reserved(operation_deadline);
        for (std::size_t i = 1; i < kShards; ++i) {
            Shard& other = shards_[(home + i) % kShards];
            if (other.count.load(std::memory_order_relaxed) == 0) continue;
            if (auto connection = other.take()) return connection;
        }
    }
    return wait_for_connection(operation_deadline, deadline);
}

std::unique_ptr<PhysicalConnection> Pool::wait_for_connection(Clock::time_point operation_deadline,
                                                              Clock::time_point deadline) {
    if (Clock::now() >= deadline) throw no_free_connection(definition_.name);
    Waiter self;
    self.ticket = tickets_.fetch_add(1, std::memory_order_relaxed);
    metrics::add(metrics::store().waited);
    std::unique_lock lock(wait_mutex_);
    enqueue(&self);
    // What came free before a releaser could see this waiter goes to the
    // oldest now (this one, or one before it).
    try {
        serve_waiters();
        for (;;) {
            // Whoever served us took us off the queue.
            if (self.handed) return std::move(self.handed);
            if (self.slot) break;
            if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && !self.handed &&
                !self.slot) {
                leave(&self);
                throw no_free_connection(definition_.name);
            }
        }
    } catch (...) {
        // Out of memory while waiting: nothing served to us may stay with us.
        if (!lock.owns_lock()) lock.lock();
        leave(&self);
        lock.unlock();
        if (self.handed) release(std::move(self.handed));
        if (self.slot) give_back(kOneOpen + kOneLogin);
        throw;
    }
    lock.unlock();
    return log_in_reserved(operation_deadline);
}

void Pool::serve_waiters() {
    while (!waiters_.empty()) {
        std::unique_ptr<PhysicalConnection> idle;
        for (std::size_t i = 0; i < kShards && !idle; ++i) idle = shards_[i].take();
        if (idle) {
            Waiter* oldest = pop_oldest();
            oldest->handed = std::move(idle);
            oldest->wake.notify_all();
        } else if (reserve_login()) {
            Waiter* oldest = pop_oldest();
            oldest->slot = true;
            oldest->wake.notify_all();
        } else {
            return;
        }
    }
}

void Pool::enqueue(Waiter* waiter) {
    // Tickets are drawn before the lock, so the one taken last need not be the newest.
    auto at = waiters_.end();
    while (at != waiters_.begin() && (*std::prev(at))->ticket > waiter->ticket) --at;
    waiters_.insert(at, waiter);
    waiting_.fetch_add(1);
    waiting_anywhere.fetch_add(1, std::memory_order_relaxed);
}

Pool::Waiter* Pool::pop_oldest() {
    Waiter* oldest = waiters_.front();
    waiters_.pop_front();
    waiting_.fetch_sub(1);
    waiting_anywhere.fetch_sub(1, std::memory_order_relaxed);
    return oldest;
}

void Pool::leave(const Waiter* waiter) {
    if (std::erase(waiters_, waiter) == 0) return;
    waiting_.fetch_sub(1);
    waiting_anywhere.fetch_sub(1, std::memory_order_relaxed);
}

void Pool::release(std::unique_ptr<PhysicalConnection> connection) noexcept {
    if (!connection) return;
    if (definition_.pool_size == 0) return;  // closes it
    if (connection->cut || !reusable(connection->conn.get())) {
        connection.reset();  // closed before its slot serves another
        give_back(kOneOpen);
        return;
    }
    connection->reused = true;
    Shard& home = shards_[thread_index() % kShards];
    {
        // Under the shard's lock: a waiter arriving now either finds the
        // connection when it looks through the shards, or is counted here.
        std::lock_guard lock(home.mutex);
        if (waiting_.load() == 0) {
            home.push(std::move(connection));
            return;
        }
    }
    // Someone waits, on this thread or another: the oldest gets it.
    std::lock_guard lock(wait_mutex_);
    if (!waiters_.empty()) {
        Waiter* oldest = pop_oldest();
        oldest->handed = std::move(connection);
        oldest->wake.notify_all();
        return;
    }
    std::lock_guard shard_lock(home.mutex);
    home.push(std::move(connection));
}

void Pool::replace(std::unique_ptr<PhysicalConnection>& connection, Clock::time_point deadline) {
    connection.reset();
    try {
        connection = connect(deadline);
    } catch (...) {
        if (definition_.pool_size != 0) give_back(kOneOpen);
        throw;
    }
}

Pool::Stats Pool::stats() const {
    std::size_t idle = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        idle += shards_[i].count.load(std::memory_order_relaxed);
    }
    return Stats{static_cast<std::size_t>(slots_.load() & kOpenMask), idle, waiting_.load()};
}

namespace {

// The registered pools, and for the threads that look them up a copy of the
// names that holds no pool alive, swapped whole at each registration. A lease
// reads the copy its thread took, without a lock, until the generation moves.
using PoolIndex = std::map<std::string, std::weak_ptr<Pool>, std::less<>>;
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
    std::shared_ptr<const PoolIndex> index = std::make_shared<PoolIndex>();
    std::atomic<std::uint64_t> generation{1};

    void publish() {  // with mutex held
        auto fresh = std::make_shared<PoolIndex>();
        for (const auto& [name, pool] : pools) fresh->emplace(name, pool);
        index = std::move(fresh);
        generation.fetch_add(1, std::memory_order_release);
    }
};
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void register_definition(Definition definition) {
    auto pool = std::make_shared<Pool>(std::move(definition));
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.pools[pool->definition().name] = std::move(pool);
    r.publish();
}

std::shared_ptr<Pool> find_pool(std::string_view name) {
    auto& r = registry();
    thread_local std::shared_ptr<const PoolIndex> seen;
    thread_local std::uint64_t seen_generation = 0;
    for (bool fresh = false;; fresh = true) {
        if (fresh || r.generation.load(std::memory_order_acquire) != seen_generation) {
            std::lock_guard lock(r.mutex);
            seen = r.index;
            seen_generation = r.generation.load(std::memory_order_relaxed);
        }
        const auto it = seen->find(name);
        if (it != seen->end()) {
            if (auto pool = it->second.lock()) return pool;
        }
        // A registration may have replaced the pool since this thread looked.
        if (fresh) break;
    }
    throw StoreError("Connection definition [" + std::string(name) + "] is not registered");
}

void clear_definitions() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.pools.clear();
    r.publish();
}

std::vector<std::pair<std::string, Pool::Stats>> pool_stats() {
    std::vector<std::shared_ptr<Pool>> pools;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [name, pool] : r.pools) pools.push_back(pool);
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
