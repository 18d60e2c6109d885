#include "data/local_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <utility>

#include "common/numbers.hpp"
#include "common/settings.hpp"

namespace dz::data::local_store {

namespace {

// --- The migrations -----------------------------------------------------------
// A migration, once released, never changes: a change of the schema is a new
// migration at the end of the list.

constexpr std::array<std::string_view, 2> kCreateSchema = {
    "CREATE SCHEMA dazavud",
    "CREATE TABLE dazavud.schema_version ("
    " version integer PRIMARY KEY,"
    " name text NOT NULL,"
    " applied_at timestamptz NOT NULL DEFAULT now(),"
    " applied_by text NOT NULL)",
};

// Every job sent to a printer, and what became of it. store_xact is the id of
// the store transaction the job belongs to (pg_current_xact_id()), written
// before the store commits, so a job left pending by a crash is settled by
// pg_xact_status() of that id.
constexpr std::array<std::string_view, 2> kPrintJournal = {
    "CREATE TABLE dazavud.print_job ("
    " id bigserial PRIMARY KEY,"
    " kind text NOT NULL,"
    " codmesa integer,"
    " printer text,"
    " port text,"
    " digest text,"
    " size integer,"
    " outcome text NOT NULL,"
    " cause text,"
    " attempts integer NOT NULL DEFAULT 0,"
    " instance text NOT NULL,"
    " store_xact xid8,"
    " created_at timestamptz NOT NULL DEFAULT now(),"
    " updated_at timestamptz NOT NULL DEFAULT now())",
    "CREATE INDEX print_job_created_at ON dazavud.print_job (created_at)",
};

// What the journal keeps of each job, and what the print queue needs: a
// queued job carries its bytes (payload) and goes pending (its store
// transaction not yet committed), queued, printing, done or dropped (its
// store transaction rolled back). outcome is the last attempt's, empty until
// one was made. print_journal is the journal as installers read it.
constexpr std::array<std::string_view, 5> kPrintQueue = {
    "ALTER TABLE dazavud.print_job"
    " ALTER COLUMN outcome DROP NOT NULL,"
    " ADD COLUMN model integer,"
    " ADD COLUMN items integer[],"
    " ADD COLUMN state text NOT NULL DEFAULT 'done',"
    " ADD COLUMN payload bytea,"
    " ADD COLUMN next_attempt_at timestamptz,"
    " ADD COLUMN printed_at timestamptz,"
    " ADD COLUMN reprint boolean NOT NULL DEFAULT false,"
    " ADD COLUMN store text,"
    " ADD CONSTRAINT print_job_outcome CHECK"
    " (outcome IN ('confirmed', 'sent', 'failed', 'in_doubt')),"
    " ADD CONSTRAINT print_job_state CHECK"
    " (state IN ('pending', 'queued', 'printing', 'done', 'dropped'))",
    "CREATE INDEX print_job_codmesa ON dazavud.print_job (codmesa, id)",
    "CREATE INDEX print_job_waiting ON dazavud.print_job (id)"
    " WHERE state IN ('pending', 'queued', 'printing')",
    "CREATE VIEW dazavud.print_journal AS"
    " SELECT id, created_at, kind, codmesa, items, printer, model, port, outcome, cause,"
    " attempts, printed_at, size, digest, reprint, state, instance, updated_at, store"
    " FROM dazavud.print_job",
    "COMMENT ON VIEW dazavud.print_journal IS"
    " 'Every print job: kind (cozinha, item, conferencia, cancelado, alterado), table,"
    " items, printer model and port, outcome (confirmed, sent, failed, in_doubt) and its"
    " cause, attempts; state is the queue''s (done for a job printed at once); store is"
    " the back office the job belongs to (host/database of the settings)'",
};

// The waiters' sign-in tokens: only the SHA-256 of each (hexadecimal), never
// the token, with the waiter it names as the back office had them at sign-in.
// A token is valid until expires_at unless revoked_at is set; rows a day past
// their end are deleted at a later sign-in.
constexpr std::array<std::string_view, 2> kWaiterTokens = {
    "CREATE TABLE dazavud.waiter_token ("
    " digest text PRIMARY KEY,"
    " codusu integer NOT NULL,"
    " nomusu text NOT NULL,"
    " codven text NOT NULL,"
    " nomven text NOT NULL,"
    " issued_at timestamptz NOT NULL DEFAULT now(),"
    " expires_at timestamptz NOT NULL,"
    " revoked_at timestamptz,"
    " instance text NOT NULL)",
    "CREATE INDEX waiter_token_codusu ON dazavud.waiter_token (codusu) WHERE revoked_at IS NULL",
};

// Every write and print of the API, by whom, from where, and what it changed:
// the item as it stood before (antes) and as the write left it (depois), as
// JSON objects {codpro, nompro, qtdpro, obs, valtot}; outcome is the answer
// text the device got. codven/nomven name the waiter the row belongs to: the
// signed-in waiter, or the one the write names or whose item it touched.
constexpr std::array<std::string_view, 3> kAudit = {
    "CREATE TABLE dazavud.audit ("
    " id bigserial PRIMARY KEY,"
    " at timestamptz NOT NULL DEFAULT now(),"
    " instance text NOT NULL,"
    " store text NOT NULL,"
    " actor text NOT NULL,"
    " actor_name text,"
    " address text NOT NULL,"
    " action text NOT NULL,"
    " codmesa integer,"
    " item integer,"
    " codven text,"
    " nomven text,"
    " antes jsonb,"
    " depois jsonb,"
    " detail text,"
    " outcome text NOT NULL,"
    " reason text)",
    "CREATE INDEX audit_at ON dazavud.audit (at)",
    "COMMENT ON TABLE dazavud.audit IS"
    " 'Every write and print of the API: when, which instance, the actor (device or a"
    " signed-in waiter) and its address, the action, table and item, the item before (antes)"
    " and after (depois), the answer the device got (outcome), and the reason the device"
    " gave (X-Motivo); kept DAZAVUD_AUDIT_DAYS days'",
};

// The Idempotency-Key of every keyed write, shared by the instances of one
// store: the request it belongs to (print: SHA-256 of method, target, content
// type and body), the instance performing it, and before the store's COMMIT
// the store transaction (store_xact) with the answer the write gives if that
// transaction commits (provisional); answered_at and the answer once given.
// A repeat that finds no answer settles the key by pg_xact_status(store_xact).
constexpr std::array<std::string_view, 3> kRequestKeys = {
    "CREATE TABLE dazavud.request_key ("
    " store text NOT NULL,"
    " key text NOT NULL,"
    " print bytea NOT NULL,"
    " instance text NOT NULL,"
    " claimed_at timestamptz NOT NULL DEFAULT now(),"
    " store_xact xid8,"
    " provisional text,"
    " answered_at timestamptz,"
    " status integer,"
    " reason text,"
    " content_type text,"
    " body text,"
    " PRIMARY KEY (store, key))",
    "CREATE INDEX request_key_claimed_at ON dazavud.request_key (claimed_at)",
    "COMMENT ON TABLE dazavud.request_key IS"
    " 'The Idempotency-Key of each keyed write, shared by every instance: the request it"
    " belongs to, the store transaction recorded before its COMMIT with the answer it gives"
    " if committed, and the answer once given; kept 24 hours'",
};

// The kitchen's stations, per store: each with its printer (model and port
// as sistema names the kitchen's; an empty port: none), a fallback station
// for when its printer fails, and whether it has a screen; the routes send a
// product group's items to a station. station_change keeps who changed them,
// when, and the stations and routes they left.
constexpr std::array<std::string_view, 4> kStations = {
    "CREATE TABLE dazavud.station ("
    " store text NOT NULL,"
    " name text NOT NULL,"
    " model integer NOT NULL DEFAULT 0,"
    " port text NOT NULL DEFAULT '',"
    " fallback text,"
    " screen boolean NOT NULL DEFAULT false,"
    " PRIMARY KEY (store, name),"
    " FOREIGN KEY (store, fallback) REFERENCES dazavud.station (store, name)"
    " DEFERRABLE INITIALLY DEFERRED)",
    "CREATE TABLE dazavud.station_route ("
    " store text NOT NULL,"
    " codgru text NOT NULL,"
    " station text NOT NULL,"
    " PRIMARY KEY (store, codgru),"
    " FOREIGN KEY (store, station) REFERENCES dazavud.station (store, name)"
    " DEFERRABLE INITIALLY DEFERRED)",
    "CREATE TABLE dazavud.station_change ("
    " id bigserial PRIMARY KEY,"
    " at timestamptz NOT NULL DEFAULT now(),"
    " store text NOT NULL,"
    " changed_by text NOT NULL,"
    " address text NOT NULL,"
    " layout jsonb NOT NULL)",
    "COMMENT ON TABLE dazavud.station IS"
    " 'The kitchen stations of each store: a printer (model, port), a fallback station and"
    " whether a screen shows its tickets; station_route sends a product group (codgru) to a"
    " station; station_change records every change of them'",
};

constexpr std::string_view kKitchenScreens[] = {
    // items: [{id, nompro, qtdpro, adicionais[], preferencias[], obs, riscado, aviso}],
    // aviso null, "cancelado" or "alterado".
    "CREATE TABLE dazavud.kitchen_ticket ("
    " id bigserial PRIMARY KEY,"
    " store text NOT NULL,"
    " station text NOT NULL,"
    " codmesa integer NOT NULL,"
    " waiter text NOT NULL DEFAULT '',"
    " sent_at timestamptz NOT NULL DEFAULT now(),"
    " items jsonb NOT NULL,"
    " bumped_at timestamptz)",
    "CREATE INDEX kitchen_ticket_by_station ON dazavud.kitchen_ticket (store, station, sent_at)",
    "CREATE TABLE dazavud.kitchen_screen ("
    " store text NOT NULL,"
    " station text NOT NULL,"
    " last_seen timestamptz NOT NULL,"
    " PRIMARY KEY (store, station))",
    "COMMENT ON TABLE dazavud.kitchen_ticket IS"
    " 'The tickets a station with a screen shows, open until bumped (bumped_at); kitchen_screen"
    " keeps when each station''s screen last read them'",
};

constexpr std::array<Migration, 8> kMigrations = {{
    {1, "schema and version table", kCreateSchema},
    {2, "print journal", kPrintJournal},
    {3, "print queue and journal view", kPrintQueue},
    {4, "waiter sign-in tokens", kWaiterTokens},
    {5, "audit trail", kAudit},
    {6, "shared request keys", kRequestKeys},
    {7, "kitchen stations", kStations},
    {8, "kitchen screens", kKitchenScreens},
}};

// migrate() finds the next migration by the version recorded: 1, 2, ... without gaps.
constexpr bool numbered_in_order() {
    for (std::size_t i = 0; i < kMigrations.size(); ++i) {
        if (kMigrations[i].number != static_cast<int>(i) + 1) return false;
    }
    return true;
}
static_assert(numbered_in_order());

// Taken by every migration transaction: "dazavud" in ASCII.
constexpr std::int64_t kMigrationLock = 0x64617A61767564;

constexpr std::string_view kLockSql = "SELECT pg_advisory_xact_lock(:lock_key::bigint)";
constexpr std::string_view kHasVersionTableSql =
    "SELECT to_regclass('dazavud.schema_version') IS NOT NULL";
constexpr std::string_view kVersionSql =
    "SELECT coalesce(max(version), 0) FROM dazavud.schema_version";
constexpr std::string_view kRecordSql =
    "INSERT INTO dazavud.schema_version (version, name, applied_by)"
    " VALUES (:version, :name, :applied_by)";

int recorded_version(Transaction& tx) {
    if (!tx.exec(kHasVersionTableSql).as_bool(0, 0)) return 0;
    return tx.exec(kVersionSql).as_int(0, 0);
}

// --- The process's state ---------------------------------------------------------

std::atomic<Status> current_status{Status::off};
std::atomic<int> current_version{0};

// The keeper's wake-ups: an operation that found the database gone, or the end.
std::mutex wake_mutex;
std::condition_variable wake;
bool lost = false;
std::string lost_because;  // the failure that found it gone
bool stopping = false;

constexpr std::chrono::seconds kFirstRetry{5};
constexpr std::chrono::seconds kLastRetry{30};

constexpr std::string_view kFeaturesOff = "the print journal and print queue are off";

std::string applied_text(const std::vector<int>& applied) {
    std::string text;
    for (const int number : applied) text += (text.empty() ? "" : ", ") + std::to_string(number);
    return text;
}

// Failures that say the database, or our schema in it, is gone: connection
// exceptions, a database that does not exist, a server shutting down or not
// yet accepting connections, a missing schema or table.
bool says_gone(std::string_view sqlstate) {
    return sqlstate.starts_with("08") || sqlstate == "3D000" || sqlstate.starts_with("57P") ||
           sqlstate == "3F000" || sqlstate == "42P01";
}

}  // namespace

std::span<const Migration> migrations() noexcept { return kMigrations; }

int known_version() noexcept { return kMigrations.back().number; }

SchemaTooNew::SchemaTooNew(int found, int known)
    : Error("ELocalStore", "the local database's schema dazavud is at version " +
                               std::to_string(found) + ", newer than this executable knows (" +
                               std::to_string(known) + "): run a newer dazavud") {}

MigrationRun migrate(std::string_view definition_name) {
    MigrationRun run;
    for (;;) {
        // One transaction per step: under the lock, read the version and apply
        // the next migration, so each is applied once whoever runs at once.
        Connection connection(definition_name);
        Transaction tx(connection);
        tx.exec(kLockSql, Params().set(":lock_key", std::to_string(kMigrationLock)));
        const int version = recorded_version(tx);
        if (version > known_version()) throw SchemaTooNew(version, known_version());
        run.version = version;
        if (version == known_version()) {
            tx.commit();
            return run;
        }
        const Migration& next = kMigrations.at(static_cast<std::size_t>(version));
        for (const std::string_view statement : next.statements) tx.exec(statement);
        tx.exec(kRecordSql, Params()
                                .set(":version", next.number)
                                .set(":name", next.name)
                                .set(":applied_by", instance()));
        tx.commit();
        run.applied.push_back(next.number);
    }
}

const std::string& instance() {
    static const std::string name = [] {
        std::array<char, HOST_NAME_MAX + 1> host{};
        if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
        return std::string(host.data()) + ":" + std::to_string(::getpid());
    }();
    return name;
}

bool instance_gone(std::string_view other) {
    const std::string& own = instance();
    const auto colon = other.rfind(':');
    const auto own_colon = own.rfind(':');
    if (colon == std::string_view::npos || other == own) return false;
    if (other.substr(0, colon) != std::string_view(own).substr(0, own_colon)) return false;
    const auto pid = to_int64(other.substr(colon + 1));
    if (!pid || *pid <= 0 || *pid > INT32_MAX) return false;
    return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

bool configured() {
    const Settings& s = settings();
    return !s.HostDBTirvel.empty() && !s.DataBaseDBTirvel.empty();
}

Status status() noexcept { return current_status.load(std::memory_order_acquire); }

int schema_version() noexcept { return current_version.load(std::memory_order_acquire); }

ResultSet read(std::string_view sql, const Params& params, std::chrono::milliseconds within) {
    detail::require_ready();
    try {
        Connection connection(kConexaoDbTirvelLoc, within);
        return connection.query(sql, params);
    } catch (const StoreError& e) {
        detail::note_failure(e);
        throw;
    }
}

namespace detail {

void require_ready() {
    if (!ready()) throw StoreError("The local database is not available", "08003");
}

void note_failure(const StoreError& error) noexcept {
    if (!says_gone(error.sqlstate())) return;
    Status expected = Status::ready;
    if (!current_status.compare_exchange_strong(expected, Status::unavailable)) return;
    std::lock_guard lock(wake_mutex);
    lost = true;
    try {
        lost_because = error.what();
    } catch (...) {
        lost_because.clear();  // the keeper's report then names no cause
    }
    wake.notify_all();
}

}  // namespace detail

// --- The keeper ----------------------------------------------------------------------

Keeper::Keeper(Report report) : report_(std::move(report)) {
    {
        std::lock_guard lock(wake_mutex);
        lost = false;
        stopping = false;
    }
    if (!configured()) {
        current_status.store(Status::off);
        report_(Severity::info, "No local database in the settings (PARAM03/PARAM04): " +
                                    std::string(kFeaturesOff) + ".");
        return;
    }
    current_status.store(Status::unavailable);
    attempt(true);
    retries_ = std::thread([this] { retry_loop(); });
}

Keeper::~Keeper() {
    {
        std::lock_guard lock(wake_mutex);
        stopping = true;
        wake.notify_all();
    }
    if (retries_.joinable()) retries_.join();
}

bool Keeper::attempt(bool at_start_up) {
    std::string problem;
    Severity severity = Severity::warning;
    try {
        const MigrationRun run = migrate();
        current_version.store(run.version);
        current_status.store(Status::ready);
        std::string text =
            "Local database ready: schema dazavud at version " + std::to_string(run.version);
        if (!run.applied.empty())
            text += " (migrations applied now: " + applied_text(run.applied) + ")";
        if (!last_problem_.empty()) text += "; the features that need it are on again";
        last_problem_.clear();
        report_(Severity::info, text + ".");
        return true;
    } catch (const SchemaTooNew& e) {
        if (at_start_up) throw;
        problem = std::string("Local database unusable: ") + e.what() + "; " +
                  std::string(kFeaturesOff) + ".";
        severity = Severity::error;
    } catch (const std::exception& e) {
        problem = unavailable_text(e.what());
    }
    current_status.store(Status::unavailable);
    report_problem(severity, std::move(problem));
    return false;
}

void Keeper::report_problem(Severity severity, std::string problem) {
    if (problem != last_problem_) report_(severity, problem);
    last_problem_ = std::move(problem);
}

std::string Keeper::unavailable_text(std::string_view cause) {
    return "Local database unavailable (" + std::string(cause) + "): " + std::string(kFeaturesOff) +
           " until it answers; retrying in the background.";
}

void Keeper::retry_loop() {
    std::chrono::seconds wait = kFirstRetry;
    std::unique_lock lock(wake_mutex);
    for (;;) {
        if (status() == Status::ready) {
            // Nothing to do until an operation finds the database gone.
            wake.wait(lock, [] { return stopping || lost; });
            if (stopping) return;
            const std::string cause = std::exchange(lost_because, {});
            lock.unlock();
            report_problem(Severity::warning, unavailable_text(cause));
            lock.lock();
            wait = kFirstRetry;
        }
        lost = false;
        if (wake.wait_for(lock, wait, [] { return stopping; })) return;
        lock.unlock();
        const bool done = attempt(false);
        lock.lock();
        wait = done ? kFirstRetry : std::min(wait * 2, kLastRetry);
    }
}

}  // namespace dz::data::local_store
