#include "api/shared_keys.hpp"

#include <algorithm>
#include <exception>

#include "common/error.hpp"
#include "common/fiber.hpp"
#include "common/incident.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "data/local_store.hpp"
#include "data/xact_status.hpp"
#include "services/digests.hpp"
#include "services/print_journal.hpp"
#include "web/http_types.hpp"

namespace dz::api {

namespace {

namespace local_store = data::local_store;
using data::Params;
using Clock = std::chrono::steady_clock;

// The statements below but the id's record commit without waiting for the
// local database's disk (a crash of it loses a claim or an answer, which a
// repeat then makes again or settles by the id): the setting is made for the
// statement's own transaction, in its one round trip.
#define DZ_ASYNC "(select set_config('synchronous_commit', 'off', true)) as async"

constexpr std::string_view kClaimSql =
    "insert into dazavud.request_key (store, key, print, instance)"
    " select :store, :key, decode(:print, 'hex'), :instance from " DZ_ASYNC
    " on conflict do nothing returning 1";

constexpr std::string_view kFindSql =
    "select encode(print, 'hex') = :print as same, answered_at is not null as answered,"
    " coalesce(status, 0) as status, coalesce(reason, '') as reason,"
    " coalesce(content_type, '') as content_type, coalesce(body, '') as body,"
    " coalesce(store_xact::text, '') as xact, coalesce(provisional, '') as provisional,"
    " instance, claimed_at::text as seen,"
    " claimed_at < now() - make_interval(secs => :stale) as stale"
    " from dazavud.request_key where store = :store and key = :key";

// Only the claim as it was seen: another instance may have taken it over meanwhile.
constexpr std::string_view kTakeOverSql =
    "update dazavud.request_key set instance = :instance, claimed_at = now(),"
    " store_xact = null, provisional = null from " DZ_ASYNC
    " where store = :store and key = :key and claimed_at = :seen::timestamptz"
    " and answered_at is null returning 1";

constexpr std::string_view kSettledSql =
    "update dazavud.request_key set answered_at = now(), status = 200, reason = '',"
    " content_type = :content_type, body = provisional from " DZ_ASYNC
    " where store = :store and key = :key and answered_at is null"
    " and store_xact = :xact::xid8";

constexpr std::string_view kBeforeCommitSql =
    "update dazavud.request_key set store_xact = :xact::xid8, provisional = :answer"
    " where store = :store and key = :key and instance = :instance and answered_at is null"
    " returning 1";

constexpr std::string_view kFinishSql =
    "update dazavud.request_key set answered_at = now(), status = :status, reason = :reason,"
    " content_type = :content_type, body = :body from " DZ_ASYNC
    " where store = :store and key = :key and instance = :instance";

constexpr std::string_view kAbandonSql =
    "delete from dazavud.request_key using " DZ_ASYNC
    " where store = :store and key = :key and instance = :instance and answered_at is null";

constexpr std::string_view kPurgeSql = "delete from dazavud.request_key using " DZ_ASYNC
                                       " where claimed_at < now() - make_interval(hours => :hours)";

#undef DZ_ASYNC

// The longest one statement on the local database may hold a write up.
constexpr std::chrono::milliseconds kLocalBound{2000};
// How long a repeat waits between two looks at a claim still running.
constexpr std::chrono::milliseconds kLookAgain{100};
// How often the expired keys are deleted (by whichever claim comes first).
constexpr std::chrono::minutes kPurgeEvery{10};

std::array<metrics::Counter, 3>& settled_counters() {
    static std::array<metrics::Counter, 3> counters{};
    return counters;
}

Params of_key(const std::string& key) {
    Params p;
    p.set("store", services::journal::store_key()).set("key", key);
    return p;
}

std::string hex_of(const web::RequestPrint& print) {
    return services::lower_hex(
        std::string_view(reinterpret_cast<const char*>(print.data()), print.size()));
}

// One statement, committed on its own in its one round trip.
data::ResultSet exec(std::string_view sql, const Params& p) {
    return local_store::read(sql, p, kLocalBound);
}

void log_failure(const std::exception& e, std::string_view what) noexcept {
    try {
        log_error(failure_line(e) + " (" + std::string(what) + ")");
    } catch (...) {
        // nothing more to say
    }
}

}  // namespace

SharedKeys::SharedKeys(web::IdempotencyLimits limits) : limits_(limits), memory_(limits) {}

SharedKeys::Claim SharedKeys::claim(const std::string& key, const web::RequestPrint& print) {
    // A key claimed in memory (while the local database was away) is
    // answered from there, even once the local database is back.
    if (!local_store::ready() || memory_.holds(key)) return memory_.claim(key, print);
    try {
        purge_now_and_then();
        return claim_shared(key, print);
    } catch (const std::exception& e) {
        log_failure(e, "an Idempotency-Key is kept in this process's memory only");
        return memory_.claim(key, print);
    }
}

SharedKeys::Claim SharedKeys::claim_shared(const std::string& key, const web::RequestPrint& print) {
    const std::string print_hex = hex_of(print);
    const auto deadline = Clock::now() + limits_.wait;
    for (;;) {
        Params claim = of_key(key);
        claim.set("print", print_hex).set("instance", local_store::instance());
        if (exec(kClaimSql, claim).row_count() == 1) return {Outcome::Perform, {}};

        Params find = of_key(key);
        find.set("print", print_hex)
            .set("stale",
                 static_cast<double>(
                     std::chrono::duration_cast<std::chrono::seconds>(kStaleClaim).count()));
        const data::ResultSet row = local_store::read(kFindSql, find);
        if (row.empty()) continue;  // abandoned meanwhile: claim it again
        if (!row.as_bool(0, "same")) return {Outcome::Mismatch, {}};
        if (row.as_bool(0, "answered")) {
            return {Outcome::Replay,
                    {row.as_int(0, "status"), row.as_text(0, "reason"),
                     row.as_text(0, "content_type"), row.as_text(0, "body")}};
        }
        const std::string xact = row.as_text(0, "xact");
        const std::string owner = row.as_text(0, "instance");
        bool take_over = false;
        if (!xact.empty()) {
            // The write reached its COMMIT: the store says what became of it.
            // A store that does not say is waited for, never guessed at.
            data::XactFate fate = data::XactFate::in_progress;
            try {
                fate = data::xact_fate(data::kConexaoLumbraEstoque, xact, kLocalBound);
            } catch (const StoreError&) {
                // asked again below, until the wait is over
            }
            if (fate == data::XactFate::committed) {
                web::KeptAnswer kept{200, "", std::string(web::kJsonContentType),
                                     row.as_text(0, "provisional")};
                Params settled = of_key(key);
                settled.set("content_type", kept.content_type).set_untyped("xact", xact);
                exec(kSettledSql, settled);
                metrics::add(settled_counters()[0]);
                return {Outcome::Replay, std::move(kept)};
            }
            take_over = fate == data::XactFate::aborted;
        } else {
            take_over = row.as_bool(0, "stale") || local_store::instance_gone(owner);
        }
        if (take_over) {
            Params over = of_key(key);
            over.set("instance", local_store::instance()).set("seen", row.as_text(0, "seen"));
            if (exec(kTakeOverSql, over).row_count() == 1) {
                metrics::add(settled_counters()[xact.empty() ? 2 : 1]);
                return {Outcome::Perform, {}};
            }
            continue;  // another repeat took it first: look again
        }
        if (Clock::now() >= deadline) return {Outcome::Busy, {}};
        fiber::sleep_until(std::min(deadline, Clock::now() + kLookAgain));
    }
}

void SharedKeys::before_commit(const std::string& key, std::string_view xact,
                               std::string_view answer) {
    if (memory_.running(key)) return;
    Params p = of_key(key);
    p.set_untyped("xact", xact).set("answer", answer).set("instance", local_store::instance());
    const data::ResultSet recorded = exec(kBeforeCommitSql, p);
    if (recorded.row_count() != 1) {
        throw StoreError("The claim of an Idempotency-Key was taken over before its commit",
                         "40001");
    }
}

void SharedKeys::finish(const std::string& key, web::KeptAnswer answer) {
    if (memory_.running(key)) {
        memory_.finish(key, std::move(answer));
        return;
    }
    try {
        Params p = of_key(key);
        p.set("instance", local_store::instance())
            .set("status", answer.status)
            .set("reason", answer.reason)
            .set("content_type", answer.content_type)
            .set("body", answer.body);
        exec(kFinishSql, p);
    } catch (const std::exception& e) {
        // A repeat settles the claim by its transaction's id.
        log_failure(e, "the answer of an Idempotency-Key was not recorded");
    }
}

void SharedKeys::abandon(const std::string& key) {
    if (memory_.running(key)) {
        memory_.abandon(key);
        return;
    }
    try {
        Params p = of_key(key);
        p.set("instance", local_store::instance());
        exec(kAbandonSql, p);
    } catch (const std::exception& e) {
        // Its repeat takes the claim over once it is stale.
        log_failure(e, "an abandoned Idempotency-Key was not released");
    }
}

void SharedKeys::left_in_doubt(const std::string& key) {
    if (memory_.running(key)) memory_.left_in_doubt(key);
}

std::array<std::uint64_t, 3> SharedKeys::settled_repeats() noexcept {
    auto& c = settled_counters();
    return {metrics::read(c[0]), metrics::read(c[1]), metrics::read(c[2])};
}

void SharedKeys::purge_now_and_then() noexcept {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    std::int64_t last = last_purge_.load(std::memory_order_relaxed);
    const std::int64_t every =
        std::chrono::duration_cast<std::chrono::seconds>(kPurgeEvery).count();
    if (last != 0 && now - last < every) return;
    if (!last_purge_.compare_exchange_strong(last, now)) return;  // another claim purges
    try {
        exec(kPurgeSql, Params().set("hours", static_cast<std::int32_t>(kKeptFor.count())));
    } catch (const std::exception& e) {
        log_failure(e, "expired Idempotency-Keys were not deleted");
    }
}

}  // namespace dz::api
