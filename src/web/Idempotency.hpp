#pragma once
// Repeats of a write made harmless by the client's Idempotency-Key: the first
// request with a key is performed and its answer kept; a repeat of the same
// request gets that answer without running again; the same key on another
// request is refused. Keys live in memory, in one server process, bounded in
// number and age.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/fiber.hpp"
#include "web/http_types.hpp"

namespace dz::web {

inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";
// Marks an answer given again for a repeated key.
inline constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";
inline constexpr std::size_t kMaxIdempotencyKeyLength = 255;

// The key of one Idempotency-Key field value: a Structured Fields string
// ("..." with \" and \\ escapes), or the bare text many clients send. Either
// way 1 to 255 printable ASCII characters (no blank in the bare form);
// anything else is no key.
[[nodiscard]] std::optional<std::string> parse_idempotency_key(std::string_view value);

// The content type as two requests compare it: every spelling of JSON in
// UTF-8 ("application/json", "Application/JSON; charset=\"UTF-8\"") is
// "application/json"; any other value is itself.
[[nodiscard]] std::string_view content_type_print(std::string_view content_type);

// What makes two requests the same: method, target, content type (as above)
// and body, hashed (SHA-256) so a kept entry holds no request data.
using RequestPrint = std::array<std::uint8_t, 32>;
[[nodiscard]] RequestPrint request_print(const Request& request);

// A kept answer: what the action rendered, before compression.
struct KeptAnswer {
    int status = 200;
    std::string reason;
    std::string content_type;
    std::string body;
};

struct IdempotencyLimits {
    // A device retries within seconds or minutes of losing an answer; a day
    // covers a whole service with a margin, and 10,000 keys cover a busy
    // restaurant's writes of that day at a few hundred bytes each.
    std::size_t max_keys = 10'000;
    std::chrono::seconds max_age = std::chrono::hours(24);
    // How long a repeat waits for its first request, still running, to end.
    std::chrono::milliseconds wait = std::chrono::seconds(60);
};

class IdempotencyStore {
  public:
    using Clock = std::chrono::steady_clock;

    explicit IdempotencyStore(IdempotencyLimits limits = {}) : limits_(limits) {}

    enum class Outcome {
        Perform,   // the first request with this key: run it, then finish() or abandon()
        Replay,    // the same request again: answer with `kept`
        Mismatch,  // the key belongs to another request
        Busy,      // the first request still runs after the wait
    };
    struct Claim {
        Outcome outcome = Outcome::Perform;
        KeptAnswer kept;
    };

    // Claims `key` for a request with `print`; waits (up to limits.wait) while
    // the key's first request still runs.
    [[nodiscard]] Claim claim(const std::string& key, const RequestPrint& print,
                              Clock::time_point now = Clock::now());
    // Keeps the answer of a performed claim and wakes the repeats waiting for it.
    void finish(const std::string& key, KeptAnswer answer);
    // Forgets a performed claim that gave no answer: a repeat performs it anew.
    void abandon(const std::string& key);

    [[nodiscard]] std::size_t size() const;

  private:
    struct Entry {
        RequestPrint print{};
        std::uint64_t serial = 0;
        Clock::time_point created;
        bool running = true;
        KeptAnswer kept;
    };
    // Drops finished entries, oldest first, while they are expired or, when
    // a new key needs the room, one too many.
    void evict(Clock::time_point now, bool making_room);

    IdempotencyLimits limits_;
    mutable std::mutex mutex_;
    // A repeat waits suspended on its fiber, so the first request (perhaps on
    // the same thread) goes on meanwhile.
    fiber::Condition finished_;
    std::unordered_map<std::string, Entry> entries_;
    // Keys in the order they were claimed, with the serial of that claim: an
    // entry abandoned and claimed again has a newer serial than its old place.
    std::deque<std::pair<std::string, std::uint64_t>> order_;
    std::uint64_t next_serial_ = 0;
};

// A performed claim that is abandoned unless finished, whatever way the
// request ends.
class ClaimedKey {
  public:
    ClaimedKey(IdempotencyStore& store, std::string key) : store_(&store), key_(std::move(key)) {}
    ClaimedKey(const ClaimedKey&) = delete;
    ClaimedKey& operator=(const ClaimedKey&) = delete;
    ClaimedKey(ClaimedKey&&) = delete;
    ClaimedKey& operator=(ClaimedKey&&) = delete;
    ~ClaimedKey() {
        if (store_ != nullptr) store_->abandon(key_);
    }
    void finish(KeptAnswer answer) {
        store_->finish(key_, std::move(answer));
        store_ = nullptr;
    }

  private:
    IdempotencyStore* store_;
    std::string key_;
};

}  // namespace dz::web
