#pragma once
// Login sessions named by the "dtsessionid" cookie, at no shared cost to a
// client that never sends the cookie back.
//
// A session starts with a successful Basic login. Its id ("DT" and 32
// upper-case hexadecimal digits) carries its start time, a counter and a
// keyed MAC (SipHash-2-4 under a key drawn at start-up) of both, so the server
// can tell one of its own ids from any other text without a table. Only when a
// client comes back with the cookie is the session entered into a table,
// sharded by id with a lock per shard, which keeps its last use. A client that
// sends Basic credentials on every request and never the cookie (the web app,
// many device libraries) therefore takes no lock, reads no random bytes and
// evicts no one's session.
//
// A session lapses after more than `lifetime` whole minutes without use; until
// it is first used again, its start counts as its last use. Each shard is
// capped, evicting its least recently used session. Ids do not survive a
// restart (the key is new), as sessions never did.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/random.hpp"

namespace dz::web {

class SessionTable {
  public:
    using Clock = std::chrono::steady_clock;

    // lifetime_minutes 0 means the 60-minute idle lapse.
    explicit SessionTable(int lifetime_minutes = 0, std::size_t max_sessions = 10000);
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // A new session's id, for a client that has just logged in.
    [[nodiscard]] std::string start(Clock::time_point now = Clock::now());

    // Whether the cookie value names a live session of ours; marks it used.
    // A lapsed session is forgotten.
    [[nodiscard]] bool resume(std::string_view cookie_id, Clock::time_point now = Clock::now());

    // Forgets the session the cookie value names, if it is one of ours: the id
    // is refused from then on (after a refused login).
    void remove(std::string_view cookie_id, Clock::time_point now = Clock::now());

    // Live sessions whose clients came back with their cookie (lapsed ones
    // are purged on the way).
    [[nodiscard]] std::size_t size(Clock::time_point now = Clock::now()) const;

  private:
    static constexpr std::size_t kShards = 16;
    using Raw = std::array<std::uint8_t, 16>;

    struct RawHash {
        std::size_t operator()(const Raw& raw) const noexcept;
    };
    struct Entry {
        Clock::time_point last_used;
        std::list<Raw>::iterator lru;  // position in the shard's lru, most recent first
        bool removed = false;          // kept until it lapses, so the id stays refused
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<Raw, Entry, RawHash> table;
        std::list<Raw> lru;
        Clock::time_point next_purge;
    };

    [[nodiscard]] bool lapsed(Clock::time_point last_used, Clock::time_point now) const;
    [[nodiscard]] std::uint64_t mac(const std::uint8_t* data, std::size_t size) const noexcept;
    [[nodiscard]] bool ours(std::string_view cookie_id, Raw& raw) const noexcept;
    [[nodiscard]] Shard& shard_of(const Raw& raw) const noexcept;
    void purge(Shard& shard, Clock::time_point now) const;
    void enter(Shard& shard, const Raw& raw, Clock::time_point now, bool removed) const;

    std::chrono::minutes lapse_;
    std::size_t max_per_shard_;
    std::array<std::uint64_t, 2> key_{};
    Clock::time_point epoch_;  // ids count their start time in seconds from here
    std::unique_ptr<Shard[]> shards_;
};

// SipHash-2-4 of a message under a 128-bit key: a keyed MAC for short inputs.
[[nodiscard]] std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key,
                                      const std::uint8_t* data, std::size_t size) noexcept;

// Fills a buffer from the kernel's CSPRNG; throws dz::Error if it cannot.
using dz::secure_random;

// A GUID text in braces with upper-case digits, from secure_random.
[[nodiscard]] std::string guid_text();

}  // namespace dz::web
