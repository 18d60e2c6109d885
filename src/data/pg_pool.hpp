#pragma once
// Connection definitions and their pools. Internal to the store layer and its
// tests; services use Connection and Transaction (UPoolConnection.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fiber.hpp"
#include "data/statement_cache.hpp"

struct pg_conn;
struct pg_cancel;

namespace dz::data::detail {

struct ConnDeleter {
    void operator()(pg_conn* conn) const noexcept;
};
using ConnHandle = std::unique_ptr<pg_conn, ConnDeleter>;

// One physical connection and what we learnt about it.
struct PhysicalConnection {
    ConnHandle conn;
    std::shared_ptr<pg_cancel> cancel;  // sent when cut; PQfreeCancel frees it
    bool cut = false;                   // its socket was shut down at a deadline: never reuse it
    bool reused = false;                // it came back to the pool once at least
    std::int64_t money_scale = 0;       // 0 until the first money column asks for it
    bool plan_mode_set = false;         // asked the store for generic plans (or had no need to)
    StatementCache statements;          // prepared on this connection; dies with it
};

struct Definition {
    std::string name;
    // libpq keywords and values, handed to PQconnectStartParams as they stand
    // but for host names, which are looked up first (pg_login.hpp).
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t pool_size = 16;  // 0: a new physical connection for every operation
    // The longest a login may take (within the operation's time), and a wait
    // for a pooled connection. libpq's own connect_timeout plays no part.
    std::chrono::milliseconds connect_timeout{5000};
    // Prepared statements kept per connection (least recently used deallocated
    // beyond it); 0 runs every statement unprepared.
    std::size_t statement_cache = 256;
    // The longest a whole operation (lease, statements, commit) may take before
    // its statement is cancelled and its connection cut (pg_cut.hpp).
    std::chrono::milliseconds operation_timeout{20000};
};

class Pool {
  public:
    explicit Pool(Definition definition);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection that is neither broken nor inside a transaction (a
    // cheap check of libpq's state, no system call: one that died while idle
    // is found by its first statement, see replace), else a new one while the
    // pool has room, else waits up to the connect time-out (never past
    // deadline); raises StoreError. A fiber waits suspended, for the pool and
    // through the login alike.
    std::unique_ptr<PhysicalConnection> acquire(std::chrono::steady_clock::time_point deadline =
                                                    std::chrono::steady_clock::time_point::max());
    // Keeps the connection for reuse only when it is healthy and idle (no
    // transaction open or failed); otherwise closes it.
    void release(std::unique_ptr<PhysicalConnection> connection) noexcept;
    // Closes a leased connection found dead and puts a new one in its place,
    // in the same pool slot (no waiter overtakes the lease). On failure the
    // slot is given up and StoreError raised.
    void replace(std::unique_ptr<PhysicalConnection>& connection,
                 std::chrono::steady_clock::time_point deadline);

    [[nodiscard]] const Definition& definition() const noexcept { return definition_; }

    struct Stats {
        std::size_t open;  // physical connections, leased or idle
        std::size_t idle;
        std::size_t waiting;  // operations waiting for a connection
    };
    [[nodiscard]] Stats stats() const;

  private:
    std::unique_ptr<PhysicalConnection> connect(std::chrono::steady_clock::time_point deadline);

    Definition definition_;
    mutable std::mutex mutex_;
    // Operations waiting for a connection, oldest first. A released connection
    // goes straight to the oldest, so a worker that gives one back and asks again
    // at once cannot overtake those already waiting (without this, a waiter could
    // lose every race until its time-out while others are served).
    struct Waiter {
        fiber::Condition wake;
        std::unique_ptr<PhysicalConnection> handed;  // a connection given to this waiter
        bool retry = false;                          // a slot to connect came free
    };
    // The queue, and with it the process-wide count of operations waiting in
    // any pool (data::operations_queue()).
    class WaitQueue {
      public:
        void push_back(Waiter* waiter);
        Waiter* pop_front();               // not empty
        void erase(const Waiter* waiter);  // when still queued
        [[nodiscard]] bool empty() const noexcept { return queue_.empty(); }
        [[nodiscard]] std::size_t size() const noexcept { return queue_.size(); }

      private:
        std::deque<Waiter*> queue_;
    };
    WaitQueue waiters_;
    void wake_oldest_to_retry();  // with mutex_ held
    // Logins in progress at once. A store that comes back from a pause finds
    // every attempt made meanwhile in its listen queue, dead callers included;
    // a few at a time keeps that queue short, so it answers the living sooner.
    static constexpr std::size_t kMaxConnecting = 4;

    std::vector<std::unique_ptr<PhysicalConnection>> idle_;
    std::size_t open_ = 0;
    std::size_t connecting_ = 0;
};

// The process-wide definitions. Registering a name again replaces it; leases
// on the old pool finish there and the old pool closes with its last lease.
void register_definition(Definition definition);
std::shared_ptr<Pool> find_pool(std::string_view name);  // StoreError when unknown
void clear_definitions();
// Each registered definition's name and pool figures, by name.
std::vector<std::pair<std::string, Pool::Stats>> pool_stats();

}  // namespace dz::data::detail
