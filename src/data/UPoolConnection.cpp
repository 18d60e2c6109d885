#include "data/UPoolConnection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/metrics.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "data/named_params.hpp"
#include "data/pg_cut.hpp"
#include "data/pg_pool.hpp"
#include "data/pg_wait.hpp"
#include "data/time_zone.hpp"

namespace dz::data {
namespace {

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string strip_colon(std::string_view name) {
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    return std::string(name);
}

std::string date_text(pg::CivilDate date) {
    // Years before 1 are written the way the store reads them, with " BC".
    char buf[40];
    if (date.year <= 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u BC", 1 - date.year, date.month, date.day);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", date.year, date.month, date.day);
    }
    return buf;
}

// Copies what the caller needs out of a failed result before it is freed.
[[noreturn]] void throw_result_error(PGconn* conn, const PGresult* result) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string message;
    if (primary != nullptr) {
        message = primary;
    } else {
        message = conn ? PQerrorMessage(conn) : "";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        if (message.empty()) message = "the statement failed";
    }
    std::string sqlstate = state ? state : "";
    if (sqlstate.empty() && conn != nullptr && PQstatus(conn) != CONNECTION_OK) sqlstate = "08006";
    throw StoreError(message, std::move(sqlstate));
}

}  // namespace

// --- Params -----------------------------------------------------------------

namespace {
Params::Value& slot(std::vector<Params::Value>& values, std::string_view name) {
    const std::string bare = strip_colon(name);
    for (auto& v : values) {
        if (iequals(v.name, bare)) return v;
    }
    values.push_back(Params::Value{bare, 0, {}, false});
    return values.back();
}
}  // namespace

Params& Params::set(std::string_view name, std::int32_t value) {
    auto& v = slot(values_, name);
    v.type_oid = pg::kInt4;
    v.text = std::to_string(value);
    v.is_null = false;
    return *this;
}

Params& Params::set(std::string_view name, double value) {
    auto& v = slot(values_, name);
    v.type_oid = pg::kFloat8;
    v.is_null = false;
    if (std::isnan(value)) {
        v.text = "NaN";
    } else if (std::isinf(value)) {
        v.text = value > 0 ? "Infinity" : "-Infinity";
    } else {
        // Shortest text that reads back to the same double.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        v.text.assign(buf, r.ptr);
    }
    return *this;
}

Params& Params::set(std::string_view name, std::string_view text) {
    auto& v = slot(values_, name);
    v.type_oid = pg::kText;
    v.text = std::string(text);
    v.is_null = false;
    return *this;
}

Params& Params::set_untyped(std::string_view name, std::string_view text) {
    auto& v = slot(values_, name);
    v.type_oid = 0;
    v.text = std::string(text);
    v.is_null = false;
    return *this;
}

Params& Params::set_date(std::string_view name, pg::CivilDate date) {
    auto& v = slot(values_, name);
    v.type_oid = pg::kDate;
    v.text = date_text(date);
    v.is_null = false;
    return *this;
}

Params& Params::set_timestamp(std::string_view name, pg::CivilDate date, int hour, int minute,
                              int second) {
    auto& v = slot(values_, name);
    v.type_oid = pg::kTimestamp;
    std::string text = date_text(date);
    const bool bc = text.size() > 3 && text.ends_with(" BC");
    if (bc) text.resize(text.size() - 3);
    char buf[16];
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", hour, minute, second);
    text += buf;
    if (bc) text += " BC";
    v.text = std::move(text);
    v.is_null = false;
    return *this;
}

Params& Params::set_null(std::string_view name, unsigned type_oid) {
    auto& v = slot(values_, name);
    v.type_oid = type_oid;
    v.text.clear();
    v.is_null = true;
    return *this;
}

// --- Definitions ------------------------------------------------------------

namespace {

detail::Definition make_definition(std::string_view name, const std::string& host,
                                   const std::string& database, const std::string& user,
                                   const std::string& password) {
    detail::Definition def;
    def.name = std::string(name);
    def.pool_size = env_number("DAZAVUD_DB_POOL_SIZE").value_or(16);
    def.statement_cache = env_number("DAZAVUD_DB_STATEMENT_CACHE").value_or(256);
    // A second at least: 0 would end every login before it began.
    const std::size_t connect_s =
        std::max<std::size_t>(env_number("DAZAVUD_DB_CONNECT_TIMEOUT").value_or(5), 1);
    def.connect_timeout = std::chrono::seconds(connect_s);
    const std::size_t statement_ms = env_number("DAZAVUD_DB_STATEMENT_TIMEOUT_MS").value_or(15000);
    // Our own bound on a whole operation, for the stores that never answer at
    // all (statement_timeout is the backend's, and a stopped backend keeps no time).
    def.operation_timeout = std::chrono::milliseconds(
        std::max<std::size_t>(env_number("DAZAVUD_DB_OPERATION_TIMEOUT_MS").value_or(20000), 100));

    auto add = [&def](const char* key, std::string value) {
        // An empty value would mean "libpq's default" anyway; leaving it out says so.
        if (!value.empty()) def.params.emplace_back(key, std::move(value));
    };
    add("host", host);
    add("port", "5432");
    add("dbname", database);
    add("user", user);
    add("password", password);  // when empty, libpq falls back to PGPASSFILE
    // A transaction the store sees idle for twice our deadline has lost its
    // client (we gave up on it long ago, and our rollback never arrived, as when
    // the network drops everything): the store ends it and frees its row locks,
    // instead of holding every waiter of that table until its TCP keepalive.
    const auto idle_ms = 2 * static_cast<std::size_t>(def.operation_timeout.count());
    add("options", "-c statement_timeout=" + std::to_string(statement_ms) +
                       " -c idle_in_transaction_session_timeout=" + std::to_string(idle_ms));
    add("keepalives", "1");
    add("keepalives_idle", "30");
    add("keepalives_interval", "10");
    add("keepalives_count", "3");
    add("client_encoding", "UTF8");
    add("application_name", "dazavud");
    return def;
}

}  // namespace

void RegistrarConexoes() {
    const Settings& s = settings();
    detail::clear_definitions();
    detail::register_definition(make_definition(kConexaoLumbraEstoque, s.HostServer,
                                                s.DataBaseServer, "varentis",
                                                env_text("DAZAVUD_DB_PASSWORD")));
    // Our own database: "postgres" as ever, unless a role of its own is named.
    std::string local_user = env_text("DAZAVUD_LOCALDB_USER");
    if (local_user.empty()) local_user = "postgres";
    auto local = make_definition(kConexaoDbTirvelLoc, s.HostDBTirvel, s.DataBaseDBTirvel,
                                 local_user, env_text("DAZAVUD_LOCALDB_PASSWORD"));
    // Its statements are small and quick (a print job, an audit row, a token),
    // and every instance shares the one local database: a few connections each,
    // not the store's pool, so several instances stay within its max_connections.
    local.pool_size = env_number("DAZAVUD_LOCALDB_POOL_SIZE").value_or(kLocalPoolSize);
    detail::register_definition(std::move(local));
}

// --- Connection -------------------------------------------------------------

namespace {

// Runs a step of an operation; a store failure escaping it is counted by its
// SQLSTATE class on the way out.
template <class Step>
auto counted(Step&& step) {
    try {
        return step();
    } catch (const StoreError& e) {
        metrics::add(metrics::store().errors[metrics::sqlstate_class_slot(e.sqlstate())]);
        throw;
    }
}

}  // namespace

struct Connection::Impl {
    detail::Clock::time_point started;  // for the operation's latency
    std::shared_ptr<detail::Pool> pool;
    std::unique_ptr<detail::PhysicalConnection> physical;
    detail::Clock::time_point deadline;
    bool answered = false;  // a statement of this lease has come back
    // A transaction's BEGIN waits to go out with its first statement, in the
    // same round trip (libpq's pipeline mode); begin_failed says it went and
    // never came back done, so the transaction never started.
    bool begin_pending = false;
    bool begin_failed = false;
    // Asked for with BEGIN, in its round trip: the transaction's id.
    bool want_xact = false;
    std::string xact;
    detail::LeaseWatch watch;  // the lease's waits on the socket

    [[nodiscard]] PGconn* conn() const { return physical->conn.get(); }

    // Waits until the store's socket is ready as asked, or the call's
    // deadline: then the connection is cut (pg_cut.hpp) and the call fails.
    void await_socket(detail::Ready ready, detail::Clock::time_point until) {
        const int fd = PQsocket(conn());
        if (fd < 0) {  // libpq reports the lost connection on its next call
            watch.drop();
            return;
        }
        if (!watch.wait(fd, ready, until)) {
            detail::cut(*physical);
            throw_timed_out();
        }
    }

    // One round trip: send queues the request (libpq's PQsend* call), then the
    // request is flushed and its results read without blocking the thread.
    // Returns the first failed result, else the last one; null when the
    // connection failed (PQerrorMessage says why). Past until, the connection
    // is cut and StoreError 57014 raised.
    template <class Send>
    PGresult* round_trip(Send&& send, detail::Clock::time_point until) {
        PGconn* c = conn();
        if (send() == 0 || !flush(until)) return nullptr;
        ResultHandle kept(nullptr, &PQclear);
        for (;;) {
            while (PQisBusy(c) != 0) {
                await_socket(detail::Ready::read, until);
                if (PQconsumeInput(c) == 0) return nullptr;
            }
            PGresult* next = PQgetResult(c);
            if (next == nullptr) break;
            if (kept && !succeeded(kept.get())) {
                PQclear(next);
            } else {
                kept.reset(next);
            }
        }
        return kept.release();
    }

    // Flushes what libpq queued; false when the connection failed.
    bool flush(detail::Clock::time_point until) {
        PGconn* c = conn();
        for (int flushed = PQflush(c); flushed != 0; flushed = PQflush(c)) {
            if (flushed < 0) return false;
            // libpq may need to read first (the store sending while it takes
            // a long statement): whichever comes first.
            await_socket(detail::Ready::either, until);
            if (PQconsumeInput(c) == 0) return false;
        }
        return true;
    }

    // The next result of a pipeline (null: the end of a statement's results);
    // false when the connection failed.
    bool next_result(detail::Clock::time_point until, ResultHandle& out) {
        PGconn* c = conn();
        while (PQisBusy(c) != 0) {
            await_socket(detail::Ready::read, until);
            if (PQconsumeInput(c) == 0) return false;
        }
        out.reset(PQgetResult(c));
        return true;
    }

    // The pending BEGIN and one request in one round trip: BEGIN, the
    // request, a sync; then their results in that order. Returns the
    // request's result as round_trip does. A BEGIN the store refused raises
    // its error; a connection lost before BEGIN's answer leaves begin_failed.
    template <class Send>
    PGresult* begin_round_trip(Send&& send, detail::Clock::time_point until) {
        PGconn* c = conn();
        begin_failed = true;
        if (PQenterPipelineMode(c) == 0) return nullptr;
        constexpr const char* kXactSql = "select pg_current_xact_id()::text";
        if (PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 0 ||
            (want_xact &&
             PQsendQueryParams(c, kXactSql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) ||
            send() == 0 || PQpipelineSync(c) == 0 || !flush(until)) {
            return nullptr;
        }
        ResultHandle begun(nullptr, &PQclear);
        ResultHandle next(nullptr, &PQclear);
        if (!next_result(until, begun) || !begun || !next_result(until, next) || next) {
            return nullptr;
        }
        if (want_xact) {
            // Aborted with the pipeline when BEGIN failed: no id then.
            ResultHandle id(nullptr, &PQclear);
            if (!next_result(until, id) || !id || !next_result(until, next) || next) {
                return nullptr;
            }
            xact.clear();
            if (PQresultStatus(id.get()) == PGRES_TUPLES_OK && PQntuples(id.get()) == 1)
                xact = PQgetvalue(id.get(), 0, 0);
        }
        const bool begin_ok = PQresultStatus(begun.get()) == PGRES_COMMAND_OK;
        if (begin_ok) {
            begin_failed = false;
            begin_pending = false;
        }
        ResultHandle kept(nullptr, &PQclear);
        for (;;) {  // the request's results, up to the null that ends them
            if (!next_result(until, next)) return nullptr;
            if (!next) break;
            if (!kept || succeeded(kept.get())) kept = std::move(next);
        }
        // The sync's result, and the connection back out of pipeline mode.
        if (!next_result(until, next) || !next ||
            PQresultStatus(next.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(c) == 0) {
            return nullptr;
        }
        if (!begin_ok) throw_result_error(c, begun.get());
        return kept.release();
    }

    // Runs one round trip that must end by until. One that is due already is
    // not sent, and the connection stays clean. A request that may open a
    // transaction (carries_begin) takes its pending BEGIN along.
    template <class Send>
    ResultHandle guarded(Send&& send, detail::Clock::time_point until, bool carries_begin = false) {
        if (detail::Clock::now() >= until) throw_timed_out();
        if (carries_begin && begin_pending) {
            return ResultHandle(begin_round_trip(send, until), &PQclear);
        }
        return ResultHandle(round_trip(send, until), &PQclear);
    }

    // A pooled connection may have died while it sat idle (the store restarted
    // or ended the session), which only its first statement finds out. For the
    // first step of a lease that is safe to repeat (a read, a BEGIN), a lost
    // connection is replaced by a new one in the same pool slot and the step
    // runs once more. A connection made for this lease, a step after the first
    // and a cut at the deadline fail as they are.
    template <class Step>
    auto first_step(Step&& step) {
        const bool may_repeat = physical->reused && !answered;
        try {
            auto result = step();
            answered = true;
            return result;
        } catch (const StoreError&) {
            if (!may_repeat || physical->cut || PQstatus(conn()) == CONNECTION_OK) throw;
        }
        metrics::add(metrics::store().replaced);
        watch.drop();
        pool->replace(physical, deadline);
        if (!physical->plan_mode_set) ask_generic_plans();
        auto result = step();
        answered = true;
        return result;
    }

    [[noreturn]] void throw_timed_out() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            pool->definition().operation_timeout);
        throw StoreError("The store did not answer within " + std::to_string(ms.count()) +
                             " ms; the statement was cancelled",
                         "57014");
    }

    std::int64_t money_scale() {
        if (physical->money_scale == 0) {
            // The int64 of one currency unit is 10^(fraction digits of lc_monetary).
            ResultHandle r = guarded(
                [this] {
                    return PQsendQueryParams(conn(), "SELECT 1::numeric::money", 0, nullptr,
                                             nullptr, nullptr, nullptr, 1);
                },
                deadline);
            if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
                throw_result_error(conn(), r.get());
            }
            physical->money_scale = pg::read_money(
                {PQgetvalue(r.get(), 0, 0), static_cast<std::size_t>(PQgetlength(r.get(), 0, 0))});
            if (physical->money_scale <= 0) physical->money_scale = 100;
        }
        return physical->money_scale;
    }

    static bool succeeded(const PGresult* result) {
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK ||
               status == PGRES_EMPTY_QUERY;
    }

    // Drops a statement we prepared. Inside a failed transaction the store
    // takes no command, so the name waits for the next statement. A failure
    // leaves an unused statement on the session, which ends with it.
    void deallocate(std::string name) {
        if (PQtransactionStatus(conn()) == PQTRANS_INERROR) {
            physical->statements.defer_deallocate(std::move(name));
            return;
        }
        // The name is one of ours ("dzN"), never outside text.
        const std::string sql = "DEALLOCATE " + name;
        guarded(
            [&] {
                return PQsendQueryParams(conn(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                         0);
            },
            deadline, true);
    }

    // Our statements are prepared once and run with key values, where one plan
    // serves every value. Left to itself the store plans a statement afresh on
    // every run when it guesses that the value matters: the product search's
    // `like` on a pattern spent more time planning than running. Asked once per
    // pooled connection, when it is first leased and so outside any transaction;
    // plan_cache_mode is PostgreSQL 12's, and older stores keep their own way.
    void ask_generic_plans() {
        physical->plan_mode_set = true;
        const auto& definition = pool->definition();
        if (definition.pool_size == 0 || definition.statement_cache == 0)
            return;  // nothing is prepared
        if (PQserverVersion(conn()) < 120000) return;
        ResultHandle result =
            guarded([&] { return PQsendQuery(conn(), "SET plan_cache_mode = force_generic_plan"); },
                    deadline);
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            throw_result_error(conn(), result.get());
    }

    // Runs a rewritten statement: prepared once per connection and executed by
    // name after that, so the store plans it once; unprepared when the pool
    // keeps no connection (preparing would cost a round trip per statement).
    ResultHandle execute(const std::string& text, const std::vector<Oid>& types,
                         const std::vector<const char*>& values) {
        const int count = static_cast<int>(types.size());
        const auto& definition = pool->definition();
        const std::size_t capacity = definition.pool_size == 0 ? 0 : definition.statement_cache;
        if (capacity == 0) {
            ResultHandle result = guarded(
                [&] {
                    return PQsendQueryParams(conn(), text.c_str(), count, types.data(),
                                             values.data(), nullptr, nullptr, 1);
                },
                deadline, true);
            if (!succeeded(result.get())) throw_result_error(conn(), result.get());
            return result;
        }
        auto& cache = physical->statements;
        if (PQtransactionStatus(conn()) != PQTRANS_INERROR) {
            for (auto& name : cache.take_pending()) deallocate(std::move(name));
        }
        const std::string key = detail::StatementCache::key(text, types);
        for (bool retried = false;; retried = true) {
            std::string name;
            if (const std::string* found = cache.find(key)) {
                name = *found;
            } else {
                auto added = cache.add(key, capacity);
                if (added.evict) deallocate(std::move(*added.evict));
                ResultHandle prepared = guarded(
                    [&] {
                        return PQsendPrepare(conn(), added.name.c_str(), text.c_str(), count,
                                             types.data());
                    },
                    deadline, true);
                if (!succeeded(prepared.get())) throw_result_error(conn(), prepared.get());
                cache.confirm(key, added.name);
                name = std::move(added.name);
            }
            ResultHandle result = guarded(
                [&] {
                    return PQsendQueryPrepared(conn(), name.c_str(), count, values.data(), nullptr,
                                               nullptr, 1);
                },
                deadline, true);
            if (succeeded(result.get())) return result;
            // A table altered under a prepared "select *" makes the store refuse
            // the plan for good ("cached plan must not change result type").
            // Forget it; outside a transaction the failed statement changed
            // nothing, so prepare it afresh and run it once more. Inside one the
            // error has aborted the transaction: it fails as any error would,
            // and the next operation prepares the statement anew.
            const char* state =
                result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            if (!retried && state != nullptr && std::string_view(state) == "0A000") {
                cache.erase(key);
                const bool outside_transaction = PQtransactionStatus(conn()) == PQTRANS_IDLE;
                deallocate(std::move(name));
                if (outside_transaction) continue;
            }
            throw_result_error(conn(), result.get());
        }
    }

    ResultSet run(std::string_view sql, const Params& params) {
        const auto statement = detail::rewritten(sql);
        const auto& names = statement->names;
        std::vector<Oid> types(names.size());
        std::vector<const char*> values(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Params::Value* found = nullptr;
            for (const auto& v : params.values()) {
                if (iequals(v.name, names[i])) found = &v;
            }
            if (found == nullptr) {
                throw StoreError("Parameter [" + names[i] + "] has no value", "07002");
            }
            // libpq sends a value up to its first NUL: refused, never stored cut short.
            if (!found->is_null && found->text.find('\0') != std::string::npos) {
                throw StoreError("Parameter [" + names[i] + "] holds a NUL character", "22021");
            }
            types[i] = found->type_oid;
            values[i] = found->is_null ? nullptr : found->text.c_str();
        }
        ResultHandle result = execute(statement->text, types, values);
        std::int64_t scale = physical->money_scale > 0 ? physical->money_scale : 100;
        std::shared_ptr<const TimeZone> zone;
        for (int c = 0; c < PQnfields(result.get()); ++c) {
            const Oid type = PQftype(result.get(), c);
            if (type == pg::kMoney) scale = money_scale();
            if (type == pg::kTimestampTz && !zone) {
                // The server reports its TimeZone at login and after every SET.
                const char* name = PQparameterStatus(conn(), "TimeZone");
                zone = TimeZone::find(name ? name : "UTC");
            }
        }
        return ResultSet(result.release(), scale, std::move(zone));
    }

    // Runs a command of our own (BEGIN, COMMIT, ROLLBACK) and returns its tag.
    std::string command(const char* sql) { return command(sql, deadline); }
    std::string command(const char* sql, detail::Clock::time_point until) {
        ResultHandle result = guarded([&] { return PQsendQuery(conn(), sql); }, until);
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            throw_result_error(conn(), result.get());
        }
        return PQcmdStatus(result.get());
    }
};

namespace {
// The store's operation latency is the back office's: the local store's own
// operations (the print queue's polls, the journal) stay out of it.
void observe_operation(const std::shared_ptr<detail::Pool>& pool,
                       detail::Clock::time_point started) noexcept {
    if (pool && pool->definition().name == kConexaoDbTirvelLoc) return;
    metrics::store().operation.observe(detail::Clock::now() - started);
}
}  // namespace

Connection::Connection(std::string_view definition_name)
    : Connection(definition_name, std::chrono::milliseconds::zero()) {}

Connection::Connection(std::string_view definition_name, std::chrono::milliseconds within)
    : impl_(std::make_unique<Impl>()) {
    impl_->started = detail::Clock::now();
    try {
        counted([&] {
            impl_->pool = detail::find_pool(definition_name);
            impl_->deadline = impl_->started + (within > std::chrono::milliseconds::zero()
                                                    ? within
                                                    : impl_->pool->definition().operation_timeout);
            impl_->physical = impl_->pool->acquire(impl_->deadline);
            if (!impl_->physical->plan_mode_set) impl_->ask_generic_plans();
        });
    } catch (...) {
        // No destructor runs: an operation that never got its connection is timed here.
        observe_operation(impl_->pool, impl_->started);
        throw;
    }
}

Connection::~Connection() {
    if (impl_) impl_->watch.drop();
    if (impl_ && impl_->pool) impl_->pool->release(std::move(impl_->physical));
    if (impl_) observe_operation(impl_->pool, impl_->started);
}

ResultSet Connection::query(std::string_view sql, const Params& params) {
    return counted([&] { return impl_->first_step([&] { return impl_->run(sql, params); }); });
}

int Connection::backend_pid() const { return PQbackendPID(impl_->conn()); }

std::chrono::steady_clock::time_point Connection::deadline() const noexcept {
    return impl_->deadline;
}

ResultSet read(std::string_view definition_name, std::string_view sql, const Params& params) {
    Connection connection(definition_name);
    return connection.query(sql, params);
}

bool store_answers(std::string_view definition_name, std::chrono::milliseconds within) noexcept {
    try {
        Connection connection(definition_name, within);
        return connection.query("SELECT 1").row_count() == 1;
    } catch (...) {
        return false;
    }
}

// --- Transaction ------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection) {
    connection_.impl_->begin_pending = true;
    connection_.impl_->begin_failed = false;
    connection_.impl_->want_xact = false;
    connection_.impl_->xact.clear();
}

void Transaction::ask_xact_id() noexcept { connection_.impl_->want_xact = true; }

const std::string& Transaction::xact_id() const noexcept { return connection_.impl_->xact; }

bool Transaction::failed_to_begin() const noexcept { return connection_.impl_->begin_failed; }

bool Transaction::begun() const noexcept { return open_ && !connection_.impl_->begin_pending; }

Transaction::~Transaction() {
    if (!open_) return;
    try {
        rollback();
    } catch (...) {
        // The connection is left in a transaction or broken; the pool drops it.
    }
}

ResultSet Transaction::exec(std::string_view sql, const Params& params) {
    if (!open_) throw StoreError("The transaction is no longer active", "25000");
    auto& impl = *connection_.impl_;
    if (!impl.begin_pending) return counted([&] { return impl.run(sql, params); });
    // The first statement carries BEGIN, so it is the lease's first step: on
    // a pooled connection that died idle, both go again on a new one (BEGIN
    // too, though the dead one may have answered it).
    return counted([&] {
        try {
            return impl.first_step([&] {
                impl.begin_pending = true;
                return impl.run(sql, params);
            });
        } catch (...) {
            // No connection is left to hold the transaction (the one made in
            // place of a dead one could not be): it never started.
            if (!impl.physical) impl.begin_failed = true;
            throw;
        }
    });
}

void Transaction::commit() {
    if (!open_) throw StoreError("The transaction is no longer active", "25000");
    if (std::exchange(connection_.impl_->begin_pending, false)) {
        open_ = false;  // no statement ran: nothing was begun, nothing to commit
        return;
    }
    PGconn* conn = connection_.impl_->conn();
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        // COMMIT would answer ROLLBACK without an error; say it plainly instead.
        throw StoreError(
            "current transaction is aborted, commands ignored until end of "
            "transaction block",
            "25P02");
    }
    open_ = false;
    auto& impl = *connection_.impl_;
    // Past the deadline nothing is sent: the session's end rolls it back.
    if (detail::Clock::now() >= impl.deadline) impl.throw_timed_out();
    std::string tag;
    try {
        tag = counted([&] { return impl.command("COMMIT"); });
    } catch (const StoreError& e) {
        // The store's own refusal (a deferred check, a serialization failure)
        // comes on a connection still whole: the transaction rolled back. A
        // cut, a lost connection or no answer by the deadline leave it
        // unknown: the COMMIT may have been carried out.
        const bool whole = impl.physical && !impl.physical->cut &&
                           PQstatus(impl.conn()) == CONNECTION_OK && !e.sqlstate().empty() &&
                           !e.sqlstate().starts_with("08") && e.sqlstate() != "57014";
        if (whole) throw;
        throw StoreError(std::string("The store's answer to COMMIT did not come (") + e.what() +
                             "); the transaction may have committed",
                         std::string(kSqlStateInDoubt));
    }
    if (tag != "COMMIT") throw StoreError("The transaction was rolled back", "40000");
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    auto& impl = *connection_.impl_;
    if (std::exchange(impl.begin_pending, false)) return;  // never begun
    // A cut or lost connection (or none, its replacement having failed) has
    // no transaction left to roll back: the store ends it with the session,
    // and the pool drops the connection.
    if (!impl.physical || impl.physical->cut || PQstatus(impl.conn()) != CONNECTION_OK) return;
    // A rollback after the deadline still gets a moment, so the connection can
    // go back to the pool clean instead of being dropped.
    impl.command("ROLLBACK",
                 std::max(impl.deadline, detail::Clock::now() + std::chrono::seconds(1)));
}

}  // namespace dz::data
