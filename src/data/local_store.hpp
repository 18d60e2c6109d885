#pragma once
// The server's own database, "the local store": schema dazavud in the database
// the settings name as local (host and database), reached through the
// connection definition kConexaoDbTirvelLoc. It keeps what the back office
// does not, starting with the print journal. Several instances may share it.
//
// The server creates and migrates the schema itself: an ordered list of
// migrations compiled into the executable, each applied once, in a
// transaction of its own, under a transaction-level advisory lock, and
// recorded in dazavud.schema_version. Without a local database, or while it
// does not answer, ready() is false and the features that need it are off;
// nothing else changes.
//
//   if (local_store::ready()) {
//       local_store::transaction([&](Transaction& tx) {
//           tx.exec("insert into dazavud.print_job (kind, instance) values (:kind, :instance)",
//                   Params().set(":kind", "cozinha").set(":instance", local_store::instance()));
//       });
//   }

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "data/UPoolConnection.hpp"

namespace dz::data::local_store {

struct Migration {
    int number;  // 1, 2, ... in the order they apply
    std::string_view name;
    std::span<const std::string_view> statements;  // run in one transaction, in order
};

// The migrations this executable knows, in order; the last one's number is
// the schema version it expects.
[[nodiscard]] std::span<const Migration> migrations() noexcept;
[[nodiscard]] int known_version() noexcept;

// The local database's schema is newer than this executable knows: a later
// version of the server migrated it, and this one must not write there.
class SchemaTooNew : public Error {
  public:
    SchemaTooNew(int found, int known);
};

struct MigrationRun {
    int version = 0;           // the schema version afterwards
    std::vector<int> applied;  // the migrations this run applied, in order
};

// Applies the migrations the database of the definition lacks. Raises
// SchemaTooNew, or StoreError when the database cannot be reached or a
// migration fails (that migration is rolled back; those before it stay).
MigrationRun migrate(std::string_view definition_name = kConexaoDbTirvelLoc);

// What schema_version.applied_by and our records name this process by:
// "host:pid".
[[nodiscard]] const std::string& instance();
// Whether another instance ("host:pid") is a process of this machine that is
// gone; false for one of another machine, whose fate this one cannot see.
[[nodiscard]] bool instance_gone(std::string_view other);

// Whether the settings name a local database (its host and its name).
[[nodiscard]] bool configured();

enum class Status {
    off,          // no local database configured
    unavailable,  // configured, not migrated or not answering
    ready,        // migrated, and answered at its last use
};
[[nodiscard]] Status status() noexcept;
[[nodiscard]] inline bool ready() noexcept { return status() == Status::ready; }
// The schema version last read from the local database; 0 until then.
[[nodiscard]] int schema_version() noexcept;

enum class Severity { info, warning, error };
// Where the keeper's news goes (the console and the log): one line each, no secret.
using Report = std::function<void(Severity, const std::string&)>;

// Keeps the local store migrated for the life of the process; made once at
// start-up, after the connection definitions are registered.
//
// Without a local database it reports once which features are off. With one
// it migrates at once; a schema newer than this executable raises
// SchemaTooNew (start-up stops). Any other failure is reported and the
// migration retried in the background (after 5 s, doubling up to 30 s), as it
// is when an operation through transaction() or read() finds the database
// gone. A failure is reported when it differs from the one before.
class Keeper {
  public:
    explicit Keeper(Report report);
    ~Keeper();  // stops the retries (waits for one in progress)
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

  private:
    // Migrates; reports the outcome. Raises SchemaTooNew only at start-up.
    bool attempt(bool at_start_up);
    void retry_loop();
    void report_problem(Severity severity, std::string problem);
    static std::string unavailable_text(std::string_view cause);

    Report report_;
    std::string last_problem_;
    std::thread retries_;
};

namespace detail {
// Raises StoreError (08003) unless the local store is ready.
void require_ready();
// A failure of an operation on the local store: one that says the database or
// our schema is gone makes it unavailable and wakes the keeper.
void note_failure(const StoreError& error) noexcept;
}  // namespace detail

// Runs work(Transaction&) in one transaction on the local store and commits;
// returns what work returns. Raises StoreError when the local store is not
// ready or the transaction fails (rolled back). within bounds the whole of it
// (the definition's operation deadline when zero).
template <class Work>
std::invoke_result_t<Work&, Transaction&> transaction(
    Work work, std::chrono::milliseconds within = std::chrono::milliseconds::zero()) {
    detail::require_ready();
    try {
        Connection connection(kConexaoDbTirvelLoc, within);
        Transaction tx(connection);
        if constexpr (std::is_void_v<std::invoke_result_t<Work&, Transaction&>>) {
            work(tx);
            tx.commit();
        } else {
            auto result = work(tx);
            tx.commit();
            return result;
        }
    } catch (const StoreError& e) {
        detail::note_failure(e);
        throw;
    }
}

// One statement outside any transaction on the local store (a write commits
// on its own, in the one round trip), within the given time (the definition's
// operation deadline when zero).
ResultSet read(std::string_view sql, const Params& params = {},
               std::chrono::milliseconds within = std::chrono::milliseconds::zero());

}  // namespace dz::data::local_store
