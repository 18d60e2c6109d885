#include "services/audit.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "services/print_journal.hpp"

namespace dz::services::audit {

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

void lose(const Entry& entry, std::string_view cause) noexcept {
    metrics::add(lost_counter());
    if (losing.exchange(true)) return;
    try {
        std::string line = "The audit trail is losing rows (";
        line.append(cause).append("), starting with a ").append(entry.action);
        line.append(
            " row; they are counted in dazavud_audit_rows_lost_total until the local"
            " database answers again");
        log_error(line);
    } catch (...) {
        // The count above says it still.
    }
}

std::string item_json(const std::optional<Item>& item) {
    if (!item) return {};
    json::ObjectWriter w;
    write_item(w, item);
    return w.take();
}

constexpr std::string_view kRecordSql =
    "insert into dazavud.audit (instance, store, actor, actor_name, address, action, codmesa,"
    " item, codven, nomven, antes, depois, detail, outcome, reason)"
    " values (:instance, :store, :actor, nullif(:actor_name, ''), :address, :action,"
    " nullif(:codmesa, '')::integer, nullif(:item, '')::integer, nullif(:codven, ''),"
    " nullif(:nomven, ''), nullif(:antes, '')::jsonb, nullif(:depois, '')::jsonb,"
    " nullif(:detail, ''), :outcome, nullif(:reason, ''))";

constexpr std::string_view kAsyncCommitSql = "SET LOCAL synchronous_commit TO off";

std::string optional_int(const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

constexpr std::string_view kPurgeTurnSql = "select pg_try_advisory_xact_lock(:lock_key::bigint)";
constexpr std::string_view kPurgeSql =
    "delete from dazavud.audit where at < now() - make_interval(days => :days)";

constexpr std::chrono::hours kPurgeEvery{1};

// The item columns of a row, read from its antes or depois object.
std::string item_columns(std::string_view side) {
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
        kImprimirItem,       kImprimirConferencia,
    };
    return all;
}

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
    std::size_t chars = 0;
    for (std::string_view rest = *decoded; !rest.empty(); ++chars) {
        const Utf8Step step = next_utf8(rest);
        if (!step.cp) throw refuse("is not valid UTF-8 once decoded");
        if (*step.cp < 0x20 || (*step.cp >= 0x7F && *step.cp < 0xA0) || *step.cp == 0x2028 ||
            *step.cp == 0x2029)
            throw refuse("holds a control character");
        rest.remove_prefix(step.length);
    }
    if (chars > kReasonChars)
        throw refuse("is longer than " + std::to_string(kReasonChars) + " characters");
    return std::string(trim(*decoded));
}

void record(const Actor& actor, const Entry& entry) noexcept {
    if (local_store::status() == local_store::Status::off) return;  // said at start-up
    if (!local_store::ready()) {
        lose(entry, "the local database is not available");
        return;
    }
    try {
        // The row's waiter: the one the entry names (a signed-in waiter's
        // seller, or the one the write names), else the one whose item it changed.
        const Item* found = entry.antes ? &*entry.antes : nullptr;
        std::string codven = entry.codven;
        std::string nomven = entry.nomven;
        if (codven.empty() && found != nullptr) {
            codven = found->codven;
            nomven = found->nomven;
        }
        Params p;
        p.set("instance", local_store::instance())
            .set("store", journal::store_key())
            .set("actor", actor.code)
            .set("actor_name", actor.name)
            .set("address", actor.address)
            .set("action", entry.action)
            .set("codmesa", optional_int(entry.codmesa))
            .set("item", optional_int(entry.item))
            .set("codven", codven)
            .set("nomven", nomven)
            .set("antes", item_json(entry.antes))
            .set("depois", item_json(entry.depois))
            .set("detail", entry.detail)
            .set("outcome", entry.outcome)
            .set("reason", entry.reason);
        local_store::transaction(
            [&](data::Transaction& tx) {
                // The row may be lost to a crash in the next moment, as it may
                // be while the local database is away; a write's answer does
                // not wait for the local database's disk.
                tx.exec(kAsyncCommitSql);
                tx.exec(kRecordSql, p);
            },
            kRecordBound);
        losing.store(false);
    } catch (const std::exception& e) {
        try {
            lose(entry, failure_line(e));
        } catch (...) {
            lose(entry, "an unknown failure");
        }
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
        if (!tx.exec(kPurgeTurnSql, Params().set("lock_key", std::to_string(Retention::kPurgeLock)))
                 .as_bool(0, 0))
            return 0;
        return tx.exec(std::string(kPurgeSql) + " returning 1", Params().set("days", days))
            .row_count();
    });
}

void Retention::loop() {
    const int days = retention_days();
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        if (local_store::ready()) {
            try {
                const std::int64_t purged = purge(days);
                if (purged > 0)
                    report_("Audit trail: " + std::to_string(purged) + " rows older than " +
                            std::to_string(days) + " days purged.");
            } catch (const std::exception& e) {
                report_("The audit trail's purge failed: " + failure_line(e));
            }
        }
        lock.lock();
        if (wake_.wait_for(lock, kPurgeEvery, [this] { return stopping_; })) return;
    }
}

Day read_day(const Filter& filter) {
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
