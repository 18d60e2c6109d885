/*
 * Carries audit rows from the callers of record() to the local database, purges old ones and reads
 * a day back. record() turns an entry into JSON, queues it and waits a bounded time; the writer's
 * loop takes rows in batches, has write_batch store or count them as lost, then marks them done
 * and wakes the waiting callers. The queue's mutex guards the rows, their done marks and the
 * running and stopping flags, and it is released during database work. Retention purges on a
 * separate thread with its own mutex, while read_day queries directly.
 */
#include "services/audit.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fiber.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "services/print_journal.hpp"

namespace dz::services::audit {

// The item's codven and nomven are left out here: row_json puts the waiter in the row's own
// columns, so an Item read back by item_of has both empty.
void write_item(json::ObjectWriter& w, const std::optional<Item>& item) {
    if (!item) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("codpro").string(item->codpro);
    w.key("nompro").string(item->nompro);
    w.key("qtdpro").number(item->qtdpro);
    w.key("obs").string(item->obs);
    w.key("valtot").number(item->valtot);
    w.end_object();
}

namespace {

namespace local_store = data::local_store;
using data::Params;

metrics::Counter& lost_counter() {
    static metrics::Counter counter;
    return counter;
}

// Set while rows are being lost, so an outage is logged once.
std::atomic<bool> losing{false};

// Counts first, so a failure to build or write the log line costs the line and not the count.
// exchange() returns the old flag, so when several threads lose rows at once a single one logs;
// write_batch clears the flag when a whole batch goes in.
void lose(std::string_view action, std::string_view cause) noexcept {
    metrics::add(lost_counter());
    if (losing.exchange(true)) return;
    try {
        std::string line = "The audit trail is losing rows (";
        line.append(cause).append("), starting with a ").append(action);
        line.append(
            " row; they are counted in dazavud_audit_rows_lost_total until the local"
            " database answers again");
        log_error(line);
    } catch (...) {
        // The count above says it still.
    }
}

// One statement for a batch of rows, whatever its size: the rows travel as
// one JSON array.
constexpr std::string_view kRecordSql =
    "insert into dazavud.audit (instance, store, actor, actor_name, address, action, codmesa,"
    " item, codven, nomven, antes, depois, detail, outcome, reason)"
    " select :instance, :store, r.actor, nullif(r.actor_name, ''), r.address, r.action,"
    " r.codmesa, r.item, nullif(r.codven, ''), nullif(r.nomven, ''), r.antes, r.depois,"
    " nullif(r.detail, ''), r.outcome, nullif(r.reason, '')"
    " from jsonb_to_recordset(:rows::jsonb) as r(actor text, actor_name text, address text,"
    " action text, codmesa integer, item integer, codven text, nomven text, antes jsonb,"
    " depois jsonb, detail text, outcome text, reason text)";

// LOCAL ends with the transaction, so the connection's later work keeps its own setting.
constexpr std::string_view kAsyncCommitSql = "SET LOCAL synchronous_commit TO off";

void write_optional(json::ObjectWriter& w, const std::optional<std::int32_t>& value) {
    if (value) {
        w.integer(*value);
    } else {
        w.null();
    }
}

// A row as the batch statement reads it.
std::string row_json(const Actor& actor, const Entry& entry) {
    // The row's waiter: the one the entry names (a signed-in waiter's seller,
    // or the one the write names), else the one whose item it changed.
    const Item* found = entry.antes ? &*entry.antes : nullptr;
    // Code and name are taken from the same source, never mixed. With an empty entry.codven and a
    // previous item of waiter "07", the row gets "07" and that item's name; with entry.codven "03"
    // it gets "03" and entry.nomven, even if that name is empty.
    const bool from_item = entry.codven.empty() && found != nullptr;
    json::ObjectWriter w;
    w.begin_object();
    w.key("actor").string(actor.code);
    w.key("actor_name").string(actor.name);
    w.key("address").string(actor.address);
    w.key("action").string(entry.action);
    w.key("codmesa");
    write_optional(w, entry.codmesa);
    w.key("item");
    write_optional(w, entry.item);
    w.key("codven").string(from_item ? found->codven : entry.codven);
    w.key("nomven").string(from_item ? found->nomven : entry.nomven);
    w.key("antes");
    write_item(w, entry.antes);
    w.key("depois");
    write_item(w, entry.depois);
    w.key("detail").string(entry.detail);
    w.key("outcome").string(entry.outcome);
    w.key("reason").string(entry.reason);
    w.end_object();
    return w.take();
}

// A row on its way to the trail; done once written or lost.
struct Pending {
    std::string json;
    // A view, not a copy: its text must outlive the row's time in the queue, which can be longer
    // than the record() call that made it. The action constants do.
    std::string_view action;  // for the log line of a loss
    // Read and written under the queue's mutex. It is set for lost rows too, so it means that the
    // writer has finished with the row, not that the row is stored.
    bool done = false;
};
using PendingPtr = std::shared_ptr<Pending>;

// The rows waiting for the writer's thread. A write's answer waits (a fiber
// suspended) until its row is done or kRecordBound has passed; a row whose
// wait ended is still written.
struct Queue {
    std::mutex mutex;
    std::condition_variable wake;  // the writer: rows came, or stop
    fiber::Condition written;      // the writes waiting for their rows
    std::deque<PendingPtr> rows;
    // While true, record() may leave rows to the writer; while false, it writes them itself.
    bool running = false;
    bool stopping = false;
};
Queue& queue() {
    static Queue q;
    return q;
}

// Rows one transaction takes at most, and rows waiting at most (past them, a
// row is lost at once: the local database is far behind).
constexpr std::size_t kBatchRows = 500;
// With 500 rows to a batch, a full queue is 40 transactions of work.
constexpr std::size_t kQueuedRows = 20000;
// The longest one batch's transaction may take: the rows wait meanwhile, the
// writes' answers do not.
constexpr std::chrono::seconds kBatchBound{5};

// Inserts the rows of the half-open range [from, to) in one transaction, so they go in together or
// not at all; a failure is left to the caller as an exception. Two rows travel as "[{...},{...}]",
// while instance and store are sent once because they are the same for the batch.
void insert_rows(const std::vector<PendingPtr>& batch, std::size_t from, std::size_t to) {
    std::string rows = "[";
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) rows += ',';
        rows += batch[i]->json;
    }
    rows += ']';
    const Params p = Params()
                         .set("instance", local_store::instance())
                         .set("store", journal::store_key())
                         .set("rows", rows);
    local_store::transaction(
        [&](data::Transaction& tx) {
            // The rows may be lost to a crash in the next moment, as they may
            // be while the local database is away; a write's answer does not
            // wait for the local database's disk.
            tx.exec(kAsyncCommitSql);
            tx.exec(kRecordSql, p);
        },
        kBatchBound);
}

void lose_rows(const std::vector<PendingPtr>& batch, std::size_t from, std::size_t to,
               const std::exception& e) noexcept {
    // Turning the exception into text can itself throw, and an exception leaving this noexcept
    // function would end the process.
    std::string cause;
    try {
        cause = failure_line(e);
    } catch (...) {
        cause = "an unknown failure";
    }
    for (std::size_t i = from; i < to; ++i) lose(batch[i]->action, cause);
}

// Writes a batch in one transaction. When the local database refuses its data
// (one row the others need not share the fate of), each row is tried alone.
void write_batch(const std::vector<PendingPtr>& batch) noexcept {
    if (!local_store::ready()) {
        for (const auto& row : batch) lose(row->action, "the local database is not available");
        return;
    }
    try {
        insert_rows(batch, 0, batch.size());
        // Ends the outage, so the next loss is logged again.
        losing.store(false);
        return;
    } catch (const StoreError& e) {
        const std::string_view sqlstate = e.sqlstate();
        // SQLSTATE class 22 is a data exception and class 23 an integrity violation: both can come
        // from a single row. Other failures, such as a lost connection, would likely meet every
        // row, so the batch is given up at once rather than spending up to kBatchBound on each. A
        // batch of one is not retried either, since it would repeat the same statement.
        const bool data_refused = sqlstate.starts_with("22") || sqlstate.starts_with("23");
        if (!data_refused || batch.size() == 1) {
            lose_rows(batch, 0, batch.size(), e);
            return;
        }
    } catch (const std::exception& e) {
        lose_rows(batch, 0, batch.size(), e);
        return;
    }
    // The failed transaction kept nothing, so trying its rows again makes no duplicates. If the
    // second of three rows is refused, the first and third are stored and the second is counted as
    // lost.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            insert_rows(batch, i, i + 1);
        } catch (const std::exception& e) {
            lose_rows(batch, i, i + 1, e);
        }
    }
}

// The try form answers false at once instead of waiting, and the xact form frees the lock when the
// transaction ends, so no unlock is needed even after an error.
constexpr std::string_view kPurgeTurnSql = "select pg_try_advisory_xact_lock(:lock_key::bigint)";
constexpr std::string_view kPurgeSql =
    "delete from dazavud.audit where at < now() - make_interval(days => :days)";

constexpr std::chrono::hours kPurgeEvery{1};

// The item columns of a row, read from its antes or depois object.
std::string item_columns(std::string_view side) {
    // For "antes" this gives "antes is not null as antes_ok", then antes_codpro, antes_nompro and
    // so on. The name is pasted into the SQL as it is, so it must come from the code and never
    // from input. The text ends in a comma, so another column has to follow it.
    std::string s(side);
    std::string sql;
    sql.append(s).append(" is not null as ").append(s).append("_ok, ");
    for (const char* field : {"codpro", "nompro", "obs"}) {
        sql.append("coalesce(").append(s).append("->>'").append(field).append("', '') as ");
        sql.append(s).append("_").append(field).append(", ");
    }
    for (const char* field : {"qtdpro", "valtot"}) {
        sql.append("coalesce((").append(s).append("->>'").append(field);
        sql.append("')::float8, 0) as ").append(s).append("_").append(field).append(", ");
    }
    return sql;
}

// The statement is built once and serves every filter: an empty codven or action makes its
// condition true for all rows. The time range takes in from_s and leaves out to_s, so adjoining
// days share no row, and id settles the order of rows with the same time.
const std::string& day_sql() {
    static const std::string sql = [] {
        std::string text = "select id, floor(extract(epoch from at))::bigint as at_s, actor,";
        text.append(" coalesce(actor_name, '') as actor_name, address, action, codmesa, item,");
        text.append(" coalesce(codven, '') as codven, coalesce(nomven, '') as nomven, ");
        text.append(item_columns("antes")).append(item_columns("depois"));
        text.append(
            "coalesce(detail, '') as detail, outcome, coalesce(reason, '') as reason"
            " from dazavud.audit"
            " where at >= to_timestamp(:from_s::bigint) and at < to_timestamp(:to_s::bigint)"
            " and store = :store"
            " and (:codven = '' or codven = :codven) and (:action = '' or action = :action)"
            " order by at, id limit :limit");
        return text;
    }();
    return sql;
}

// The _ok column tells a missing item from one with blank fields, because coalesce has already
// turned nulls into '' and 0.
std::optional<Item> item_of(const data::ResultSet& rs, int row, const std::string& side) {
    if (!rs.as_bool(row, side + "_ok")) return std::nullopt;
    Item item;
    item.codpro = rs.as_text(row, side + "_codpro");
    item.nompro = rs.as_text(row, side + "_nompro");
    item.obs = rs.as_text(row, side + "_obs");
    item.qtdpro = rs.as_double(row, side + "_qtdpro");
    item.valtot = rs.as_double(row, side + "_valtot");
    return item;
}

// Keeps a null apart from a real 0, which as_int alone would not promise.
std::optional<std::int32_t> optional_column(const data::ResultSet& rs, int row,
                                            std::string_view name) {
    const int col = rs.column_index(name);
    if (rs.is_null(row, col)) return std::nullopt;
    return rs.as_int(row, col);
}

}  // namespace

const std::vector<std::string_view>& actions() {
    static const std::vector<std::string_view> all = {
        kAbrirMesa,          kIncluirItem,         kEditarItem,        kCancelarItem,
        kIncluirAdicional,   kExcluirAdicional,    kExcluirAdicionais, kIncluirPreferencia,
        kExcluirPreferencia, kExcluirPreferencias, kMarcarImpresso,    kImprimirCozinha,
        kImprimirItem,       kImprimirConferencia, kTestePagina,       kReimpressaoAdmin,
    };
    return all;
}

// Checks in three stages: the raw header must be printable ASCII, its percent escapes must be
// whole, and the decoded bytes must be valid UTF-8 without control characters. For example,
// "n%C3%A3o" decodes to "não". The refuse helper builds the exception and the caller throws it.
std::string reason_of(std::string_view header) {
    const auto refuse = [](const std::string& why) {
        return MvcError(std::string(kReasonHeader) + " " + why, 400);
    };
    for (const char c : header) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            throw refuse("must be percent-encoded UTF-8 (only printable ASCII in the header)");
    }
    const auto decoded = percent_decode_strict(trim(header));
    if (!decoded) throw refuse("has a \"%\" not followed by two hexadecimal digits");
    // Counts code points, not bytes: "não" is 3 characters in 4 bytes. Blanks written as %20 count
    // too, because they are trimmed after the limit is checked.
    std::size_t chars = 0;
    for (std::string_view rest = *decoded; !rest.empty(); ++chars) {
        const Utf8Step step = next_utf8(rest);
        if (!step.cp) throw refuse("is not valid UTF-8 once decoded");
        // Refuses the controls below 0x20, those from 0x7F to 0x9F, and the Unicode line and
        // paragraph separators, which could break a reason over several lines. 0xA0, the no-break
        // space, passes.
        if (*step.cp < 0x20 || (*step.cp >= 0x7F && *step.cp < 0xA0) || *step.cp == 0x2028 ||
            *step.cp == 0x2029)
            throw refuse("holds a control character");
        rest.remove_prefix(step.length);
    }
    if (chars > kReasonChars)
        throw refuse("is longer than " + std::to_string(kReasonChars) + " characters");
    // The first trim saw the blanks around the encoded text; this one removes those that appeared
    // by decoding, such as a leading %20.
    return std::string(trim(*decoded));
}

void record(const Actor& actor, const Entry& entry) noexcept {
    if (local_store::status() == local_store::Status::off) return;  // said at start-up
    PendingPtr row;
    try {
        // The row is made before the mutex is taken, so building its JSON holds up neither the
        // writer nor other callers. It is shared with the queue because this call may give up
        // waiting while the writer still needs it.
        row = std::make_shared<Pending>();
        row->json = row_json(actor, entry);
        row->action = entry.action;
    } catch (const std::exception& e) {
        lose(entry.action, failure_line(e));
        return;
    }
    try {
        Queue& q = queue();
        std::unique_lock lock(q.mutex);
        if (!q.running) {
            // No writer (a process that made none, or one stopping): the row
            // is written here, as the writer would.
            lock.unlock();
            // The mutex is already released, as the write may take seconds.
            write_batch({row});
            return;
        }
        if (q.rows.size() >= kQueuedRows) {
            lock.unlock();
            lose(entry.action, "too many rows waiting for the local database");
            return;
        }
        q.rows.push_back(row);
        q.wake.notify_one();
        // One fixed deadline for the whole wait. Each finished batch wakes every waiting caller,
        // including those whose rows are in a later batch, and a fresh timeout per wake-up could
        // stretch the wait past kRecordBound.
        const auto deadline = fiber::Condition::Clock::now() + kRecordBound;
        while (!row->done) {
            if (q.written.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
    } catch (...) {
        // Queued, the row is written whatever became of this wait.
    }
}

Writer::Writer() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    // Set before the thread starts: a row recorded from here on is queued, and the loop finds it
    // on its first check even if its notification came earlier. Clearing stopping lets a Writer be
    // made after an earlier one has ended.
    q.running = true;
    q.stopping = false;
    thread_ = std::thread([] { loop(); });
}

Writer::~Writer() {
    Queue& q = queue();
    {
        // The flag changes under the mutex, so the loop cannot miss it between testing its
        // condition and going to sleep. The inner scope then releases the mutex before the join,
        // since the loop needs it to finish.
        std::lock_guard lock(q.mutex);
        q.stopping = true;
        q.wake.notify_all();
    }
    thread_.join();
}

void Writer::loop() {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.wake.wait(lock, [&] { return !q.rows.empty() || q.stopping; });
        // The wait ends with no rows only when stopping is set, so a stop drains the queue first.
        // running is cleared under the same lock that saw the queue empty, so no row can slip in
        // between and be left without a writer.
        if (q.rows.empty()) {
            q.running = false;  // stopping: later rows are written by their callers
            return;
        }
        std::vector<PendingPtr> batch;
        // 1200 waiting rows leave as batches of 500, 500 and 200.
        const std::size_t n = std::min(q.rows.size(), kBatchRows);
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(q.rows.front()));
            q.rows.pop_front();
        }
        lock.unlock();
        write_batch(batch);
        lock.lock();
        // Marked with the mutex held again, so a caller is either already waiting and gets the
        // notification, or sees done before it waits.
        for (const auto& row : batch) row->done = true;
        q.written.notify_all();
    }
}

std::uint64_t lost_rows() noexcept { return metrics::read(lost_counter()); }

int retention_days() {
    return static_cast<int>(env_number("DAZAVUD_AUDIT_DAYS", 1, 36500).value_or(90));
}

Retention::Retention(Report report) : report_(std::move(report)) {
    if (!local_store::configured()) {
        report_("The audit trail is off: no local database in the settings (PARAM03/PARAM04).");
        return;
    }
    // The thread uses report_, mutex_, wake_ and stopping_, so it is started last, when they are
    // all constructed. With the trail off there is no thread, hence the destructor's joinable()
    // check.
    thread_ = std::thread([this] { loop(); });
}

Retention::~Retention() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

std::int64_t Retention::purge(int days) {
    return local_store::transaction([&](data::Transaction& tx) -> std::int64_t {
        // The lock and the delete share one transaction, so the turn is held until the deletion is
        // committed.
        if (!tx.exec(kPurgeTurnSql, Params().set("lock_key", std::to_string(Retention::kPurgeLock)))
                 .as_bool(0, 0))
            return 0;
        // "returning 1" yields one result row for each deleted row, so the row count is the number
        // purged.
        return tx.exec(std::string(kPurgeSql) + " returning 1", Params().set("days", days))
            .row_count();
    });
}

void Retention::loop() {
    const int days = retention_days();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Released while purging, so the destructor can set stopping_ without waiting for the
        // database. The first round comes at start-up, before any wait.
        lock.unlock();
        if (local_store::ready()) {
            try {
                const std::int64_t purged = purge(days);
                if (purged > 0)
                    report_("Audit trail: " + std::to_string(purged) + " rows older than " +
                            std::to_string(days) + " days purged.");
            } catch (const std::exception& e) {
                // Reported and swallowed: an exception leaving the thread would end the process,
                // and the next round tries again.
                report_("The audit trail's purge failed: " + failure_line(e));
            }
        }
        lock.lock();
        // The condition is tested before sleeping, so a stop asked for during a purge ends the
        // loop at once instead of an hour later.
        if (wake_.wait_for(lock, kPurgeEvery, [this] { return stopping_; })) return;
    }
}

Day read_day(const Filter& filter) {
    // Asks for one row more than it returns, to learn whether the day was cut: 10001 rows found
    // gives 10000 and truncated, while exactly 10000 is a complete day.
    const data::ResultSet rs =
        local_store::read(day_sql(), Params()
                                         .set("from_s", std::to_string(filter.from))
                                         .set("to_s", std::to_string(filter.to))
                                         .set("store", journal::store_key())
                                         .set("codven", filter.codven)
                                         .set("action", filter.action)
                                         .set("limit", kDayRowLimit + 1));
    Day day;
    const int rows = std::min(rs.row_count(), kDayRowLimit);
    day.truncated = rs.row_count() > kDayRowLimit;
    day.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        Row row;
        row.id = rs.as_int64(r, rs.column_index("id"));
        row.at = rs.as_int64(r, rs.column_index("at_s"));
        row.actor = rs.as_text(r, "actor");
        row.actor_name = rs.as_text(r, "actor_name");
        row.address = rs.as_text(r, "address");
        row.action = rs.as_text(r, "action");
        row.codmesa = optional_column(rs, r, "codmesa");
        row.item = optional_column(rs, r, "item");
        row.codven = rs.as_text(r, "codven");
        row.nomven = rs.as_text(r, "nomven");
        row.antes = item_of(rs, r, "antes");
        row.depois = item_of(rs, r, "depois");
        row.detail = rs.as_text(r, "detail");
        row.outcome = rs.as_text(r, "outcome");
        row.reason = rs.as_text(r, "reason");
        day.rows.push_back(std::move(row));
    }
    return day;
}

}  // namespace dz::services::audit
