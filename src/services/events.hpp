#pragma once
// What changed, for every device that listens (GET /api/eventos): a table's
// items, a kitchen ticket sent, bumped, recalled or flagged, a printer's
// state. A store write's tables are announced once its transaction committed
// (never for one that rolled back), by this instance's listening connection,
// all that are waiting in one notification; a ticket's change with pg_notify
// in its own local transaction. Every instance listens on the store and on
// the local database, so a device on one instance hears a write made through
// another. Changes the back office makes in its own tables are not announced.
//
// (A pg_notify inside the store write's own transaction would be simpler,
// but PostgreSQL serialises the commits of notifying transactions: the add
// item's throughput fell to 0.45 of what it was.)
//
// Each instance keeps the last kKept events in the order its listeners got
// them, which is the order their transactions committed and the same on
// every instance. An event's id names the last event of each source up to
// it ("<store token>.<local token>"): a device that reconnects with it, to
// this instance or another, is given what came after, or told to reload.
//
//     Announcements announced;         // run_write_or_then, around a write
//     travar_mesa(tx, codmesa);         // locks the table, Announcements::table(codmesa)
//     ... COMMIT; announced.committed();  // then sent, soon

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/fiber.hpp"
#include "common/metrics.hpp"

namespace dz::data {
class Listener;
}

namespace dz::services::events {

// The channel of our notifications on the store.
inline constexpr std::string_view kChannel = "dazavud_eventos";
// The channel on the local database, which several stores may share: one of
// this store's own ("dazavud_eventos_" and 16 digits of its key's digest).
[[nodiscard]] const std::string& local_channel();

// The kinds a device receives, and the two that only the listeners make.
inline constexpr std::string_view kMesa = "mesa";      // {"codmesa":n}
inline constexpr std::string_view kTicket = "ticket";  // {"estacao":..,"id":n,"estado":..}
inline constexpr std::string_view kImpressora =
    "impressora";                                      // {"porta":..,"estado":..,"causa":..}
inline constexpr std::string_view kInicio = "inicio";  // a listener began to listen
inline constexpr std::string_view kLacuna = "lacuna";  // a listener lost its connection

enum class Source : std::uint8_t { store, local };

// A notification's payload: "<token> <kind> " and the JSON data after it. The
// token is new for every call: 16 upper-case hexadecimal digits.
[[nodiscard]] std::string payload(std::string_view kind, std::string_view data);
// The payload's start alone, for a statement that appends the data itself.
[[nodiscard]] std::string payload_head(std::string_view kind);

// Announces on the local database outside any transaction; a failure is a
// line in the log (a printer's state, which no transaction carries).
void announce_local(std::string_view kind, std::string_view data) noexcept;

// The tables a store write changes, announced once its transaction committed,
// soon, by this instance's listening connection (Feed; nothing while none
// listens, nor past 10,000 waiting: a store gone for long). One of these
// lives on the fiber around the write's statements (run_write_or_then), and
// the table's writers name their table to it.
class Announcements {
  public:
    Announcements() noexcept;
    ~Announcements();
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;

    // The running write's table; outside a write, nothing (no commit to wait for).
    static void table(std::int32_t codmesa);
    // The write committed: its tables are announced.
    void committed() noexcept;

  private:
    // A write names one table, two for a transfer: no allocation for those.
    std::array<std::int32_t, 4> tables_{};
    std::size_t count_ = 0;
    std::vector<std::int32_t> more_;
    void* previous_;
};

struct Event {
    std::uint64_t seq = 0;  // this instance's order
    Source source = Source::store;
    std::string token;
    std::string kind;
    std::string block;  // "event: <kind>\ndata: <data>\n\n" (empty for the listeners' own)
};

// Events are shared by every stream that sends them, never copied.
using EventPtr = std::shared_ptr<const Event>;

// Where a stream starts: the first event to send, the events of each source
// it has already seen (up to and including seq), and the id it has now.
struct Start {
    std::uint64_t from = 0;
    std::uint64_t seen_store = 0;  // events of the store up to this seq were sent
    std::uint64_t seen_local = 0;
    std::string store_token = "-";
    std::string local_token = "-";
    bool reload = false;  // what it missed is not known: it must read everything again
};

class Hub {
  public:
    static constexpr std::size_t kKept = 4096;
    explicit Hub(std::size_t kept = kKept) : kept_(kept) {}

    // A notification as a listener got it; a malformed one is dropped.
    void deliver(Source source, std::string_view payload);
    // The listener of the source lost its connection: what it did not get is unknown.
    void lost(Source source);

    // A stream's start for the Last-Event-ID it sent (empty: none).
    [[nodiscard]] Start resume(std::string_view last_event_id) const;

    struct Batch {
        // Oldest first; of those that say the same, only the last of the batch.
        std::vector<EventPtr> events;
        std::uint64_t next = 0;  // the seq to ask from next time
        bool behind = false;     // events before the first were dropped unsent
    };
    // The events from `from` on (at most 1024), waiting while there are none,
    // until deadline or until interrupted is set and wake() called.
    [[nodiscard]] Batch wait(std::uint64_t from, fiber::Condition::Clock::time_point deadline,
                             const std::atomic<bool>& interrupted);
    void wake();

    // Streams open now, counted by the streams themselves.
    std::atomic<std::int64_t> streams{0};
    // Whether each source's listener listens now (store, local), set by the Feed.
    std::array<std::atomic<bool>, 2> listening{};

  private:
    [[nodiscard]] std::uint64_t next_seq() const { return first_seq_ + ring_.size(); }
    void append(Event event);

    std::size_t kept_;
    mutable std::mutex mutex_;
    fiber::Condition arrived_;
    std::deque<EventPtr> ring_;
    // By ring_'s index: the seq of the next event that says the same (0: none yet).
    std::deque<std::uint64_t> next_same_;
    // The latest event of each thing said (its block), by the block.
    std::unordered_map<std::string_view, std::uint64_t> latest_;
    std::uint64_t first_seq_ = 1;  // seq of ring_.front()
};

// The process's hub.
[[nodiscard]] Hub& hub();

// Events delivered to this instance's devices, by kind (mesa, ticket,
// impressora, then every other), for /metrics.
inline constexpr std::size_t kKinds = 4;
[[nodiscard]] std::string_view kind_name(std::size_t kind) noexcept;
[[nodiscard]] std::uint64_t delivered(std::size_t kind) noexcept;

// Listens on the store, and on the local database when one is configured,
// for as long as it lives, delivering to hub(); made at start-up, after the
// connection definitions are registered.
class Feed {
  public:
    Feed();
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

  private:
    std::unique_ptr<data::Listener> store_;
    std::unique_ptr<data::Listener> local_;
};

namespace detail {
// The tables committed writes left to announce, packed into notification payloads of at most
// `limit` bytes ("<token> <kind> <data>" lines); emptied. For the store's
// listener, and for tests.
[[nodiscard]] std::vector<std::string> take_announcements(std::size_t limit = 7900);
}  // namespace detail

}  // namespace dz::services::events
