#pragma once
// Repeats of a write made harmless by the client's Idempotency-Key: the first
// request with a key is performed and its answer kept; a repeat of the same
// request gets that answer without running again; the same key on another
// request is refused. A KeyLedger keeps the keys: IdempotencyStore in memory,
// in one server process, bounded in number and age; the local database's
// (api/shared_keys.hpp) for every instance of a store.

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

#include "common/commit_witness.hpp"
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

class KeyLedger {
  public:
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

    KeyLedger() = default;
    virtual ~KeyLedger() = default;
    KeyLedger(const KeyLedger&) = delete;
    KeyLedger& operator=(const KeyLedger&) = delete;

    // Claims `key` for a request with `print`; waits (up to a bound) while
    // the key's first request still runs.
    [[nodiscard]] virtual Claim claim(const std::string& key, const RequestPrint& print) = 0;
    // Keeps the answer of a performed claim and wakes the repeats waiting for it.
    virtual void finish(const std::string& key, KeptAnswer answer) = 0;
    // Forgets a performed claim that gave no answer: a repeat performs it anew.
    virtual void abandon(const std::string& key) = 0;
    // A performed claim's store transaction, just before its COMMIT, and the
    // answer the write gives if it commits. Raises to stop the commit.
    virtual void before_commit(const std::string& key, std::string_view xact,
                               std::string_view answer) = 0;
    // A performed claim whose write was left in doubt (its COMMIT unanswered
    // and unsettled): kept for its repeat to settle where the ledger can,
    // abandoned where it cannot.
    virtual void left_in_doubt(const std::string& key) = 0;
};

class IdempotencyStore final : public KeyLedger {
  public:
    using Clock = std::chrono::steady_clock;

    explicit IdempotencyStore(IdempotencyLimits limits = {}) : limits_(limits) {}

    [[nodiscard]] Claim claim(const std::string& key, const RequestPrint& print) override {
        return claim(key, print, Clock::now());
    }
    [[nodiscard]] Claim claim(const std::string& key, const RequestPrint& print,
                              Clock::time_point now);
    void finish(const std::string& key, KeptAnswer answer) override;
    void abandon(const std::string& key) override;
    // In memory a crash loses the keys anyway: nothing to record.
    void before_commit(const std::string& /*key*/, std::string_view /*xact*/,
                       std::string_view /*answer*/) override {}
    // Nothing here could settle it: its repeat is performed anew.
    void left_in_doubt(const std::string& key) override { abandon(key); }
    // Whether a performed claim of this key still runs; whether the key is
    // kept at all (running or answered).
    [[nodiscard]] bool running(const std::string& key) const;
    [[nodiscard]] bool holds(const std::string& key) const;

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
// request ends; while its action runs, the witness of its store transaction
// (CommitWitness::Scope), which may leave it in doubt.
class ClaimedKey final : public CommitWitness {
  public:
    ClaimedKey(KeyLedger& ledger, std::string key) : ledger_(&ledger), key_(std::move(key)) {}
    ClaimedKey(const ClaimedKey&) = delete;
    ClaimedKey& operator=(const ClaimedKey&) = delete;
    ClaimedKey(ClaimedKey&&) = delete;
    ClaimedKey& operator=(ClaimedKey&&) = delete;
    ~ClaimedKey() {
        if (ledger_ == nullptr) return;
        if (in_doubt_) {
            ledger_->left_in_doubt(key_);
        } else {
            ledger_->abandon(key_);
        }
    }
    void finish(KeptAnswer answer) {
        ledger_->finish(key_, std::move(answer));
        ledger_ = nullptr;
    }
    [[nodiscard]] bool in_doubt() const noexcept { return in_doubt_; }

    void before_commit(std::string_view xact, std::string_view answer) override {
        ledger_->before_commit(key_, xact, answer);
    }
    void left_in_doubt() noexcept override { in_doubt_ = true; }

  private:
    KeyLedger* ledger_;
    std::string key_;
    bool in_doubt_ = false;
};

}  // namespace dz::web
