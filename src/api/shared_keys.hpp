#pragma once
// Idempotency-Keys kept in the local database (dazavud.request_key), shared by
// every instance of one store: a repeat that reaches another instance, or this
// one after a restart, gets the first answer.
//
// A keyed write is claimed before it runs. Just before its store transaction
// commits, the claim records that transaction's id and the answer the write
// gives if it commits; once answered, the answer itself. A repeat that finds
// a claim without its answer settles it by the store's pg_xact_status() of
// that id: committed, it replays the recorded answer; rolled back, it performs
// the write; still open, it waits. A claim with no id yet whose instance is
// gone (a process of this machine no longer running) or that is older than
// kStaleClaim never reached its COMMIT, and is performed again.
//
// While the local database does not answer, keys are kept in this process's
// memory as a server without one keeps them. Keys are kept 24 hours: a device
// repeats within seconds or minutes, and the store can tell a transaction's
// fate for far longer (until its commit log is truncated after some hundred
// million transactions).
//
//     pipeline.keep_keys_in(std::make_unique<api::SharedKeys>());

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/Idempotency.hpp"

namespace dz::api {

class SharedKeys final : public web::KeyLedger {
  public:
    // A claim without a transaction id this old is taken over: no write of
    // ours takes this long before its COMMIT.
    static constexpr std::chrono::minutes kStaleClaim{5};
    static constexpr std::chrono::hours kKeptFor{24};

    explicit SharedKeys(web::IdempotencyLimits limits = {});

    [[nodiscard]] Claim claim(const std::string& key, const web::RequestPrint& print) override;
    void finish(const std::string& key, web::KeptAnswer answer) override;
    void abandon(const std::string& key) override;
    // Recorded with a synchronous commit: the store's COMMIT must not land
    // before the local database holds its id. Raises when it cannot be
    // recorded, so the write does not commit unrecorded.
    void before_commit(const std::string& key, std::string_view xact,
                       std::string_view answer) override;
    // The claim stays as it is, its id recorded: its repeat settles it.
    void left_in_doubt(const std::string& key) override;

    // Repeats that found a claim without its answer, by how it was settled:
    // [0] the transaction had committed (the recorded answer replayed),
    // [1] it had rolled back (performed), [2] no transaction yet and the
    // claiming process gone or the claim stale (performed).
    [[nodiscard]] static std::array<std::uint64_t, 3> settled_repeats() noexcept;

  private:
    [[nodiscard]] Claim claim_shared(const std::string& key, const web::RequestPrint& print);
    void purge_now_and_then() noexcept;

    web::IdempotencyLimits limits_;
    web::IdempotencyStore memory_;  // the keys claimed while the local database was away
    std::atomic<std::int64_t> last_purge_{0};
};

}  // namespace dz::api
