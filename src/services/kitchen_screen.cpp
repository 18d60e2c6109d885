/*
 * Keeps the kitchen's tickets in the local PostgreSQL database and serves them to the station
 * screens as JSON. live() finds the stations whose screen has read lately, which it can tell
 * because screen_json() records each read; record() then stores tickets and flag() marks their
 * items, while bump() and strike() apply what is done on a screen. A change and its announcement
 * to the devices are one SQL statement, with announcing() supplying the parameters they share.
 * live(), record() and flag() log a database failure and carry on, whereas the functions that
 * answer a screen let it reach their caller as an exception.
 */
#include "services/kitchen_screen.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "data/local_store.hpp"
#include "services/events.hpp"
#include "services/print_journal.hpp"

namespace dz::services::kitchen_screen {

namespace {

namespace local_store = data::local_store;
using data::Params;

// The kitchen send reads the live screens before its write, as it reads the
// layout: a local database that hangs costs it no more than this.
constexpr std::chrono::milliseconds kReadBound{1000};
// What follows a commit waits on the local database no longer than this.
constexpr std::chrono::milliseconds kWriteBound{2000};

// The last read and the present moment both come from the database's clock, so differing clocks
// among the instances do not matter.
constexpr std::string_view kLiveSql =
    "select station from dazavud.kitchen_screen"
    " where store = :store and last_seen > now() - make_interval(secs => :timeout)";

// Each change of a ticket announces it to the devices (events.hpp) in the
// same statement: what follows it, on the rows it changed.
#define DZ_ANNOUNCE_TICKET                                                                      \
    " select id, pg_notify(:canal, :anuncio || json_build_object('estacao', station, 'id', id," \
    " 'codmesa', codmesa, 'estado', :estado::text)::text) from changed"

// The insert hands its new row to the announcing select, which makes one pg_notify per row: a
// statement that changes no row announces nothing. PostgreSQL sends notifications at commit, so a
// rolled-back ticket is not announced either. The payload is the head from announcing() followed
// by the JSON object, the form events::Hub::deliver() reads.
constexpr std::string_view kRecordSql =
    "with changed as ("
    " insert into dazavud.kitchen_ticket (store, station, codmesa, waiter, items)"
    " values (:store, :station, :codmesa, :waiter, :items::jsonb)"
    " returning id, station, codmesa)" DZ_ANNOUNCE_TICKET;

// Counts calendar days, not 48 hours: at 15:00 on the 10th, tickets sent before 00:00 on the 9th
// go. kScreenSql uses the same limit for bumped tickets.
constexpr std::string_view kPurgeSql =
    "delete from dazavud.kitchen_ticket"
    " where store = :store and sent_at < date_trunc('day', now()) - interval '1 day'";

// Each statement below rewrites one element of a ticket's items, keeping
// their order.
constexpr std::string_view kFlagSql =
    "with changed as (update dazavud.kitchen_ticket t set items ="
    " (select jsonb_agg(case when (e->>'id')::int = :item"
    "                   then :now::jsonb || jsonb_build_object('riscado', e->'riscado',"
    "                        'aviso', :flag::text, 'antes', :antes::float8)"
    "                   else e end order by o)"
    "    from jsonb_array_elements(t.items) with ordinality as x(e, o))"
    " where store = :store and codmesa = :codmesa and bumped_at is null"
    "   and items @> jsonb_build_array(jsonb_build_object('id', :item))"
    " returning id, station, codmesa)" DZ_ANNOUNCE_TICKET;

// A toggle: striking an item twice restores it, and an item without riscado counts as not struck.
// The containment test leaves a ticket without the item unchanged, so no row comes back and
// strike() can tell. A bumped ticket can be struck as well.
constexpr std::string_view kStrikeSql =
    "with changed as (update dazavud.kitchen_ticket t set items ="
    " (select jsonb_agg(case when (e->>'id')::int = :item"
    "                   then jsonb_set(e, '{riscado}',"
    "                                  to_jsonb(not coalesce((e->>'riscado')::boolean, false)))"
    "                   else e end order by o)"
    "    from jsonb_array_elements(t.items) with ordinality as x(e, o))"
    " where store = :store and id = :id::bigint"
    "   and items @> jsonb_build_array(jsonb_build_object('id', :item))"
    " returning id, station, codmesa)" DZ_ANNOUNCE_TICKET;

// The first bump's time is kept, so a repeated bump does not move the ticket up among the finished
// ones. It still returns the row, and so succeeds and is announced again.
constexpr std::string_view kBumpSql =
    "with changed as (update dazavud.kitchen_ticket set bumped_at = coalesce(bumped_at, now())"
    " where store = :store and id = :id::bigint returning id, station, codmesa)" DZ_ANNOUNCE_TICKET;
constexpr std::string_view kRecallSql =
    "with changed as (update dazavud.kitchen_ticket set bumped_at = null"
    " where store = :store and id = :id::bigint returning id, station, codmesa)" DZ_ANNOUNCE_TICKET;
#undef DZ_ANNOUNCE_TICKET
constexpr std::string_view kTicketExistsSql =
    "select 1 from dazavud.kitchen_ticket where store = :store and id = :id::bigint";

// The whole screen in one statement, the screen's last read recorded by it.
constexpr std::string_view kScreenSql =
    "with seen as ("
    "  insert into dazavud.kitchen_screen (store, station, last_seen)"
    "  values (:store, :station, now())"
    "  on conflict (store, station) do update set last_seen = excluded.last_seen),"
    " mine as ("
    "  select id, codmesa, waiter, sent_at, bumped_at, items from dazavud.kitchen_ticket"
    "   where store = :store and station = :station"
    "     and (bumped_at is null or sent_at >= date_trunc('day', now()) - interval '1 day')),"
    " shown as ("
    "  select m.*, json_build_object('id', id, 'codmesa', codmesa, 'garcom', waiter,"
    "         'enviado', to_char(sent_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"
    "         'minutos', floor(extract(epoch from now() - sent_at) / 60)::int,"
    "         'itens', items) as ticket from mine m)"
    " select json_build_object("
    "  'estacao', :station::text, 'ambar', :amber, 'vermelho', :red,"
    "  'abertos', coalesce((select json_agg(ticket order by sent_at, id) from shown"
    "                        where bumped_at is null), '[]'),"
    "  'prontos', coalesce((select json_agg(ticket order by bumped_at desc, id desc) from"
    "                        (select * from shown where bumped_at is not null"
    "                          order by bumped_at desc, id desc limit 5) b), '[]'),"
    "  'dia', coalesce((select json_agg(json_build_object('nompro', nompro, 'qtd', qtd)"
    "                                   order by qtd desc, nompro) from"
    "                    (select e->>'nompro' as nompro, sum((e->>'qtdpro')::numeric) as qtd"
    "                       from mine, jsonb_array_elements(items) e"
    "                      where sent_at >= date_trunc('day', now())"
    "                        and e->>'aviso' is distinct from 'cancelado'"
    "                      group by 1) d), '[]'))::text";

// The parameters of the announcement that follows a change of tickets.
Params announcing(std::string_view estado) {
    // Every call makes a new token, so record() calls this once per ticket instead of sharing one
    // set of parameters. The caller adds what its own statement needs.
    Params params;
    params.set("canal", events::local_channel())
        .set("anuncio", events::payload_head(events::kTicket))
        .set("estado", estado);
    return params;
}

// A whole number of the environment up to max; fallback when unset or beyond it.
int setting(const char* name, int fallback, int max) {
    return static_cast<int>(env_number(name, 0, static_cast<std::size_t>(max))
                                .value_or(static_cast<std::size_t>(fallback)));
}

// Status 400 is for a body that cannot be used; the callers pass 404 for a station, ticket or item
// that is not there. Being noreturn, it lets whole() end without a return.
[[noreturn]] void refuse(const std::string& why, int status = 400) { throw MvcError(why, status); }

// A positive whole number member of the body.
std::int64_t whole(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) refuse("\"" + std::string(key) + "\" is missing");
    // Boost.JSON holds an integer as int64 only when it fits: 1.0 is a double and
    // 9223372036854775808 a uint64, so both are refused along with zero and negative numbers.
    if (v->is_int64() && v->get_int64() > 0) return v->get_int64();
    refuse("\"" + std::string(key) + "\" must be a positive whole number");
}

boost::json::object body_object(std::string_view body) {
    boost::system::error_code ec;
    // The overload with an error code does not throw on malformed text, so bad JSON and JSON that
    // is not an object get the same answer.
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object()) refuse("the body must be one JSON object, as {\"id\": 1}");
    return std::move(doc.get_object());
}

// For use after a statement that changed nothing: it throws if the ticket itself is absent, and
// returns if the cause lies elsewhere.
void require_ticket(std::int64_t id) {
    if (local_store::read(kTicketExistsSql,
                          Params().set("store", journal::store_key()).set("id", std::to_string(id)))
            .empty())
        refuse("no such ticket", 404);
}

std::string items_json(const std::vector<Item>& items) {
    json::ObjectWriter w;
    w.begin_array();
    for (const Item& item : items) {
        w.begin_object();
        w.key("id").integer(item.id);
        w.key("nompro").string(item.nompro);
        w.key("qtdpro").number(item.qtdpro);
        w.key("adicionais").begin_array();
        for (const auto& a : item.adicionais) w.string(a);
        w.end_array().key("preferencias").begin_array();
        for (const auto& p : item.preferencias) w.string(p);
        w.end_array();
        w.key("obs").string(item.obs);
        // The state of an item not yet touched. kFlagSql later lays its own riscado, aviso and
        // antes over such an object, and the right-hand side of the jsonb || wins.
        w.key("riscado").boolean(false);
        w.key("aviso").null();
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// The stations whose screen read within the time-out, by name.
data::ResultSet read_live() {
    // Throws on failure, and both callers catch it: live() falls back to paper and screens_seen()
    // reports that the number is unknown.
    return local_store::read(
        kLiveSql,
        Params()
            .set("store", journal::store_key())
            .set("timeout", setting("DAZAVUD_SCREEN_TIMEOUT_S", 60, 24 * 3600)),
        kReadBound);
}

}  // namespace

std::set<std::string> live(const stations::Layout& layout) {
    std::set<std::string> seen;
    bool any = false;
    for (const auto& s : layout.stations) any = any || s.screen;
    // A layout without screens costs no query, and a local database that is not ready gives the
    // same empty set, without a line in the log.
    if (!any || !local_store::ready()) return seen;
    try {
        const data::ResultSet rows = read_live();
        for (int r = 0; r < rows.row_count(); ++r) {
            const std::string name = rows.as_text(r, 0);
            // The table may still name a station that has left the layout or no longer has a
            // screen. Counting it as live would keep its tickets off paper with no screen to show
            // them.
            if (const auto* s = layout.find(name); s != nullptr && s->screen) seen.insert(name);
        }
    } catch (const std::exception& e) {
        log_error(failure_line(e) +
                  " (the kitchen screens could not be read: their stations' "
                  "tickets go on paper)");
        // An exception inside the loop can leave some names behind; emptying the set sends every
        // station's tickets to paper instead of only some.
        seen.clear();
    }
    return seen;
}

// Nothing means the number could not be read, which is not the same as zero screens. The rows are
// not compared with the layout, so the count can exceed the size of live()'s set.
std::optional<std::size_t> screens_seen() noexcept {
    try {
        if (!local_store::ready()) return std::nullopt;
        return static_cast<std::size_t>(read_live().row_count());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// False means that none of the tickets were stored, since they share one transaction. An empty
// list is a success without touching the database, and the early return also makes front() valid
// in the log line below.
bool record(const std::vector<Ticket>& tickets) noexcept {
    if (tickets.empty()) return true;
    try {
        local_store::transaction(
            [&](data::Transaction& tx) {
                // A screen shows a service's tickets: those of two days ago
                // and before, bumped or not, are deleted as new ones come.
                tx.exec(kPurgeSql, Params().set("store", journal::store_key()));
                // All of these announcements leave together when the transaction commits, so a
                // device that reads on hearing one finds every ticket of the call.
                for (const Ticket& t : tickets) {
                    tx.exec(kRecordSql, announcing("novo")
                                            .set("store", journal::store_key())
                                            .set("station", t.station)
                                            .set("codmesa", t.codmesa)
                                            .set("waiter", t.waiter)
                                            .set("items", items_json(t.items)));
                }
            },
            kWriteBound);
    } catch (const std::exception& e) {
        log_error(failure_line(e) + " (a kitchen ticket of table " +
                  std::to_string(tickets.front().codmesa) + " is not on its station's screen)");
        return false;
    }
    return true;
}

// Changes the item on every ticket of the table that holds it and is not yet bumped, at whichever
// station. The item's stored object is replaced by its present state, keeping only whether it was
// struck, and antes records the quantity before the write. Finding no such ticket is not an error,
// so the result is ignored.
void flag(std::int32_t codmesa, const Item& item, std::string_view aviso, double antes) noexcept {
    try {
        if (!local_store::ready()) return;
        std::string now = items_json({item});
        // Cuts the brackets off: from [{"id":7}], 10 characters long, substr(1, 8) leaves
        // {"id":7}. This relies on the writer putting nothing outside the brackets.
        now = now.substr(1, now.size() - 2);  // the one object of the list
        (void)local_store::read(kFlagSql,
                                announcing(aviso)
                                    .set("store", journal::store_key())
                                    .set("codmesa", codmesa)
                                    .set("item", item.id)
                                    .set("now", now)
                                    .set("flag", aviso)
                                    .set("antes", antes),
                                kWriteBound);
    } catch (const std::exception& e) {
        log_error(failure_line(e) + " (item " + std::to_string(item.id) + " of table " +
                  std::to_string(codmesa) + " is not flagged " + std::string(aviso) +
                  " on the kitchen screen)");
    }
}

std::string stations_json() {
    local_store::detail::require_ready();
    json::ObjectWriter w;
    w.begin_object().key("estacoes").begin_array();
    // Lists every station set up with a screen, whether or not one is reading now; impressora
    // tells whether the station also has a printer port.
    for (const auto& s : stations::current().stations) {
        if (!s.screen) continue;
        w.begin_object().key("nome").string(s.name).key("impressora").boolean(!s.port.empty());
        w.end_object();
    }
    w.end_array().end_object();
    return w.take();
}

// Reading is also a write: the statement records the time of the read, which is what keeps the
// station in live(). A screen that stops asking drops out after the time-out, and its station's
// tickets go to paper again.
std::string screen_json(std::string_view station) {
    local_store::detail::require_ready();
    // A named copy, because s points to a station found in it and is used until the query has run.
    const stations::Layout layout = stations::current();
    const stations::Station* s = layout.find(station);
    // Checked before the statement runs, so an unknown name leaves no row among the screens seen.
    if (s == nullptr || !s->screen) refuse("no station with a screen is named so", 404);
    // The outer select has no from clause and so gives exactly one row, with empty lists when
    // there are no tickets. It holds all open tickets, oldest first, the last five bumped, and
    // today's quantities by product without cancelled items. Minutes are rounded down: a ticket
    // sent 8 min 59 s ago shows 8.
    const data::ResultSet rs = local_store::read(
        kScreenSql, Params()
                        .set("store", journal::store_key())
                        .set("station", s->name)
                        .set("amber", setting("DAZAVUD_SCREEN_AMBER_MIN", 8, 24 * 60))
                        .set("red", setting("DAZAVUD_SCREEN_RED_MIN", 15, 24 * 60)));
    // PostgreSQL's json text spaces its members; the answer is compact, as the others.
    return boost::json::serialize(boost::json::parse(rs.as_text(0, 0)));
}

// With ready true the ticket is bumped, otherwise it is recalled to the open ones. Both can be
// repeated with the same outcome, so a screen may send the request again.
std::string bump(std::string_view body, bool ready) {
    // The body is checked before the database is required, so a malformed request gets its 400
    // even while the database is away. strike() keeps the same order.
    const boost::json::object o = body_object(body);
    const std::int64_t id = whole(o, "id");
    local_store::detail::require_ready();
    const Params params = announcing(ready ? "pronto" : "voltou")
                              .set("store", journal::store_key())
                              .set("id", std::to_string(id));
    // Both updates return the row they matched, even if it was already in that state, so an empty
    // result means this store has no ticket with the id.
    if (local_store::read(ready ? kBumpSql : kRecallSql, params).empty())
        refuse("no such ticket", 404);
    return R"({"mensagem":"SUCESSO"})";
}

// Unlike bump(), this must not be repeated blindly: a second identical request takes the strike
// off again.
std::string strike(std::string_view body) {
    const boost::json::object o = body_object(body);
    const std::int64_t id = whole(o, "id");
    const std::int64_t item = whole(o, "item");
    // The cast to int32 below would turn 2147483648 into a negative number, so larger values are
    // refused here.
    if (item > std::numeric_limits<std::int32_t>::max())
        refuse("\"item\" must be a positive whole number");
    local_store::detail::require_ready();
    const Params params = announcing("riscado")
                              .set("store", journal::store_key())
                              .set("id", std::to_string(id))
                              .set("item", static_cast<std::int32_t>(item));
    if (local_store::read(kStrikeSql, params).empty()) {
        // The update finds nothing either when the ticket is absent or when it lacks the item.
        // This call throws in the first case, so the next line is reached only in the second.
        require_ticket(id);
        refuse("the ticket has no such item", 404);
    }
    return R"({"mensagem":"SUCESSO"})";
}

}  // namespace dz::services::kitchen_screen
