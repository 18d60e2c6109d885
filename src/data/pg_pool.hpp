#pragma once
// Connection definitions and their pools. Internal to the store layer and its
// tests; services use Connection and Transaction (UPoolConnection.hpp).

#include <atomic>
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

// The connections of one definition. Each thread leases from and releases to
// a shard of its own (threads beyond the shard count share them), so a lease
// takes a lock that another thread touches only to borrow an idle connection
// when its own shard has none and no new one may be opened. The bound, the
// logins in progress and the count of waiters are atomics; the queue of
// waiters, its lock and the hand-over to them are taken only while someone
// waits.
class Pool {
  public:
    explicit Pool(Definition definition);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection that is neither broken nor inside a transaction (a
    // cheap check of libpq's state, no system call: one that died while idle
    // is found by its first statement, see replace): this thread's own, else
    // a new one while the pool has room, else another thread's; else waits,
    // first come first served across every thread, up to the connect time-out
    // (never past deadline); raises StoreError. A fiber waits suspended, for
    // the pool and through the login alike.
    std::unique_ptr<PhysicalConnection> acquire(std::chrono::steady_clock::time_point deadline =
                                                    std::chrono::steady_clock::time_point::max());
    // Keeps the connection for reuse only when it is healthy and idle (no
    // transaction open or failed), handed to the oldest waiter (on whichever
    // thread) or else kept in this thread's shard; otherwise closes it.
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
    // Each figure read on its own, without a lock.
    [[nodiscard]] Stats stats() const;

    // Shards of idle connections; a thread's is its index (dense, from 0, in
    // the order threads first lease) modulo this.
    static constexpr std::size_t kShards = 16;

  private:
    using Clock = std::chrono::steady_clock;
    struct Shard;
    struct Waiter;

    std::unique_ptr<PhysicalConnection> connect(Clock::time_point deadline);
    // A login in a slot reserved for it; the login's share is given back as
    // it ends, the slot too when it fails.
    std::unique_ptr<PhysicalConnection> log_in_reserved(Clock::time_point deadline);
    // A slot and a login together, or neither.
    bool reserve_login() noexcept;
    // Gives back a login's share or a slot (slots_ units), then lets the
    // oldest waiters have what came free.
    void give_back(std::uint64_t units) noexcept;
    std::unique_ptr<PhysicalConnection> wait_for_connection(Clock::time_point operation_deadline,
                                                            Clock::time_point deadline);
    // With wait_mutex_ held: hands idle connections and free slots to the
    // oldest waiters, as long as there are both.
    void serve_waiters();
    void enqueue(Waiter* waiter);
    Waiter* pop_oldest();
    void leave(const Waiter* waiter);

    Definition definition_;
    std::unique_ptr<Shard[]> shards_;  // kShards
    // Physical connections (low 32 bits) and logins in progress (high 32),
    // reserved together in one step.
    std::atomic<std::uint64_t> slots_{0};
    // Logins in progress at once. A store that comes back from a pause finds
    // every attempt made meanwhile in its listen queue, dead callers included;
    // a few at a time keeps that queue short, so it answers the living sooner.
    static constexpr std::uint64_t kMaxConnecting = 4;
    // Operations in waiters_. While it is 0 nobody can be overtaken, so a
    // lease needs no look at the queue.
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::uint64_t> tickets_{0};  // the order of arrival of waiters
    // Operations waiting for a connection, oldest ticket first. A released
    // connection goes straight to the oldest, so a thread that gives one back
    // and asks again at once cannot overtake those already waiting (without
    // this, a waiter could lose every race until its time-out while others
    // are served). Lock order: wait_mutex_, then a shard's.
    std::mutex wait_mutex_;
    std::deque<Waiter*> waiters_;
};

// The process-wide definitions. Registering a name again replaces it; leases
// on the old pool finish there and the old pool closes with its last lease.
void register_definition(Definition definition);
std::shared_ptr<Pool> find_pool(std::string_view name);  // StoreError when unknown
void clear_definitions();
// Each registered definition's name and pool figures, by name.
std::vector<std::pair<std::string, Pool::Stats>> pool_stats();

}  // namespace dz::data::detail
