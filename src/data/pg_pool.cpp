#include "data/pg_pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <map>

#include "common/error.hpp"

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

std::unique_ptr<PhysicalConnection> Pool::connect() {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [key, value] : definition_.params) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    auto physical = std::make_unique<PhysicalConnection>();
    physical->conn.reset(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!physical->conn || PQstatus(physical->conn.get()) != CONNECTION_OK) {
        // libpq's text names host and database, never the password.
        throw StoreError(trimmed_error(physical->conn.get()), "08001");
    }
    return physical;
}

std::unique_ptr<PhysicalConnection> Pool::acquire() {
    if (definition_.pool_size == 0) return connect();

    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + definition_.connect_timeout;
    for (;;) {
        while (!idle_.empty()) {
            auto candidate = std::move(idle_.back());
            idle_.pop_back();
            if (healthy_idle(candidate->conn.get())) return candidate;
            --open_;
            lock.unlock();
            candidate.reset();  // PQfinish outside the lock
            lock.lock();
        }
        if (open_ < definition_.pool_size) {
            ++open_;  // reserve the slot, connect without holding the lock
            lock.unlock();
            try {
                return connect();
            } catch (...) {
                lock.lock();
                --open_;
                freed_.notify_one();
                throw;
            }
        }
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= definition_.pool_size) {
            throw StoreError("No free connection on [" + definition_.name + "] within the time-out",
                             "08004");
        }
    }
}

void Pool::release(std::unique_ptr<PhysicalConnection> connection) noexcept {
    if (!connection) return;
    if (definition_.pool_size == 0) return;  // closes it
    PGconn* conn = connection->conn.get();
    const bool reusable = conn != nullptr && PQstatus(conn) == CONNECTION_OK &&
                          PQtransactionStatus(conn) == PQTRANS_IDLE;
    {
        std::lock_guard lock(mutex_);
        if (reusable) {
            idle_.push_back(std::move(connection));
        } else {
            --open_;
        }
    }
    freed_.notify_one();
    // A dropped connection is closed here, after the lock is released.
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{open_, idle_.size()};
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

}  // namespace dz::data::detail
