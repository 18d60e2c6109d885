#include "data/pg_pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <map>

#include "common/error.hpp"
#include "common/metrics.hpp"

namespace dz::data::detail {
namespace {

std::string trimmed_error(const PGconn* conn) {
    std::string message = conn ? PQerrorMessage(conn) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "connection to the store failed" : message;
}

// An idle connection has nothing to read: anything there (the server's
// goodbye after pg_terminate_backend, a restart, EOF) means it is gone.
bool healthy_idle(PGconn* conn) {
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return false;
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
    pollfd pfd{PQsocket(conn), POLLIN, 0};
    if (pfd.fd < 0) return false;
    const int ready = ::poll(&pfd, 1, 0);
    return ready == 0;
}

}  // namespace

void ConnDeleter::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }

Pool::Pool(Definition definition) : definition_(std::move(definition)) {}
Pool::~Pool() = default;

std::unique_ptr<PhysicalConnection> Pool::connect(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
        throw StoreError("The store operation ran out of time before it could connect", "57014");
    }
    // libpq's connect_timeout (whole seconds, 2 at least) covers a store that
    // takes the connection but never answers the login; keep it inside the
    // operation's time.
    std::string connect_timeout;
    if (left < definition_.connect_timeout) {
        connect_timeout = std::to_string(std::max<long long>(2, ceil<seconds>(left).count()));
    }
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [key, value] : definition_.params) {
        keywords.push_back(key.c_str());
        values.push_back(key == "connect_timeout" && !connect_timeout.empty()
                             ? connect_timeout.c_str()
                             : value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    auto physical = std::make_unique<PhysicalConnection>();
    physical->conn.reset(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!physical->conn || PQstatus(physical->conn.get()) != CONNECTION_OK) {
        // libpq's text names host and database, never the password.
        throw StoreError(trimmed_error(physical->conn.get()), "08001");
    }
    physical->cancel.reset(PQgetCancel(physical->conn.get()), &PQfreeCancel);
    return physical;
}

std::unique_ptr<PhysicalConnection> Pool::acquire(
    std::chrono::steady_clock::time_point operation_deadline) {
    if (definition_.pool_size == 0) return connect(operation_deadline);

    std::unique_lock lock(mutex_);
    const auto deadline = std::min(operation_deadline,
                                   std::chrono::steady_clock::now() + definition_.connect_timeout);
    // Checks a connection taken from the idle list or handed over. The check is
    // a system call, so it runs outside the lock every lease passes through; a
    // dead connection is closed there too and gives its slot back.
    const auto usable = [&](std::unique_ptr<PhysicalConnection>& candidate) {
        lock.unlock();
        if (healthy_idle(candidate->conn.get())) return true;
        candidate.reset();
        lock.lock();
        --open_;
        return false;
    };
    for (;;) {
        // Idle connections are only there while nobody waits (release hands
        // them over otherwise), so taking one overtakes no one.
        if (!idle_.empty()) {
            auto candidate = std::move(idle_.back());
            idle_.pop_back();
            if (usable(candidate)) return candidate;
            continue;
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
        self.wake.wait_until(lock, deadline, [&] { return self.handed != nullptr || self.retry; });
        // Whoever woke us took us off the queue; on a time-out we leave it ourselves.
        std::erase(waiters_, &self);
        if (self.handed) {
            auto candidate = std::move(self.handed);
            if (usable(candidate)) return candidate;
        }
    }
}

void Pool::wake_oldest_to_retry() {
    // Only when the oldest can really connect: woken for nothing, it would
    // queue again behind everyone who came after it.
    if (waiters_.empty() || open_ >= definition_.pool_size || connecting_ >= kMaxConnecting) return;
    Waiter* oldest = waiters_.front();
    waiters_.pop_front();
    oldest->retry = true;
    oldest->wake.notify_one();
}

void Pool::release(std::unique_ptr<PhysicalConnection> connection) noexcept {
    if (!connection) return;
    if (definition_.pool_size == 0) return;  // closes it
    PGconn* conn = connection->conn.get();
    const bool reusable = conn != nullptr && !connection->cut && PQstatus(conn) == CONNECTION_OK &&
                          PQtransactionStatus(conn) == PQTRANS_IDLE;
    {
        std::lock_guard lock(mutex_);
        if (!reusable) {
            --open_;
            wake_oldest_to_retry();  // its slot may serve a new connection
        } else if (waiters_.empty()) {
            idle_.push_back(std::move(connection));
        } else {
            Waiter* oldest = waiters_.front();
            waiters_.pop_front();
            oldest->handed = std::move(connection);
            oldest->wake.notify_one();
        }
    }
    // A dropped connection is closed here, after the lock is released.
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
