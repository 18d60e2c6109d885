/*
 * Reads, checks and stores the plan that tells which kitchen station gets the items of each
 * product group. A change arrives as JSON text in from_json, which refuses bad input with a 400,
 * and goes to replace, which rewrites the store's rows in one local transaction. current builds
 * the same Layout back from those rows, which are keyed by journal::store_key(). Reading fails
 * softly, with an empty layout, while replace lets its errors out. The atomic flag unreadable is
 * the state shared between calls.
 */
#include "services/stations.hpp"

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <exception>
#include <set>

#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "data/local_store.hpp"
#include "print/job.hpp"
#include "print/ports.hpp"
#include "print/pos_printer.hpp"
#include "print/printer_error.hpp"
#include "services/print_journal.hpp"

namespace dz::services::stations {

namespace {

namespace local_store = data::local_store;
using data::Params;

// Counted in code points by characters(), not in bytes: "Salão" is 5, though its UTF-8 text takes
// 6 bytes. The refusal texts in from_json repeat both limits, so a new limit must be written there
// as well.
constexpr std::size_t kNameChars = 40;
constexpr std::size_t kGroupChars = 20;
// A kitchen send reads the layout inside its write: a local database that
// hangs costs it no more than this (its items then go to sistema's printer).
constexpr std::chrono::milliseconds kReadBound{1000};

// The stations, then the routes (codgru set), in one round trip.
constexpr std::string_view kLayoutSql =
    "select * from (select name, model, port, coalesce(fallback, '') as fallback, screen,"
    "               null::text as codgru"
    "          from dazavud.station where store = :store order by name) s"
    " union all "
    "select * from (select station, 0, '', '', false, codgru"
    "          from dazavud.station_route where store = :store order by codgru) r";
// Deferrable constraints are then checked at COMMIT, so a station may be inserted before the one
// its fallback names.
constexpr std::string_view kDeferSql = "SET CONSTRAINTS ALL DEFERRED";
constexpr std::string_view kClearRoutesSql =
    "delete from dazavud.station_route where store = :store";
constexpr std::string_view kClearStationsSql = "delete from dazavud.station where store = :store";
// An empty fallback is stored as null, and kLayoutSql turns that null back into empty text, so
// Station::fallback has a single form for "none".
constexpr std::string_view kStationSql =
    "insert into dazavud.station (store, name, model, port, fallback, screen)"
    " values (:store, :name, :model, :port, nullif(:fallback, ''), :screen::boolean)";
constexpr std::string_view kRouteSql =
    "insert into dazavud.station_route (store, codgru, station) values (:store, :codgru, :station)";
constexpr std::string_view kChangeSql =
    "insert into dazavud.station_change (store, changed_by, address, layout)"
    " values (:store, :changed_by, :address, :layout::jsonb)";

// Set while the layout cannot be read, so an outage is logged once.
std::atomic<bool> unreadable{false};

[[noreturn]] void refuse(const std::string& why) { throw MvcError(why, 400); }

// An optional member that is absent or null reads as empty text; a value of another type is
// refused, never converted. An empty string passes even when the member is required, so the caller
// must check the length itself.
std::string text_member(const boost::json::object& o, std::string_view key, bool required,
                        std::string_view where) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        if (required) refuse(std::string(where) + ": \"" + std::string(key) + "\" is missing");
        return {};
    }
    if (!v->is_string())
        refuse(std::string(where) + ": \"" + std::string(key) + "\" must be a text");
    return std::string(v->get_string());
}

// Also the test for printable text: undecodable UTF-8, a character below 0x20 or 0x7F ends the
// count with 41, which is over both limits, so one length comparison in the caller refuses long
// and unprintable text alike. This holds while kGroupChars is no greater than kNameChars.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::string_view rest = text; !rest.empty(); ++n) {
        const Utf8Step step = next_utf8(rest);
        if (!step.cp || *step.cp < 0x20 || *step.cp == 0x7F) return kNameChars + 1;
        rest.remove_prefix(step.length);
    }
    return n;
}

// Checks by trial: the printer code is handed the values, and its PrinterError becomes a 400 that
// names the station. Without a port the model is not tried either.
void check_printer(const Station& s) {
    if (s.port.empty()) return;  // no printer: a screen alone
    try {
        // The model as the printer driver takes it, the port by its grammar
        // only (a CUPS queue is looked for when it prints, not here).
        (void)print::PosPrinter({.model_number = s.model, .port = "NULL"});
        (void)print::parse_port(s.port, std::chrono::milliseconds(1),
                                [](std::string_view, std::chrono::milliseconds) { return true; });
    } catch (const print::PrinterError& e) {
        refuse("station \"" + s.name + "\": " + e.what());
    }
}

}  // namespace

// The pointer leads into the stations vector, so it is good only while this Layout lives and the
// vector is unchanged.
const Station* Layout::find(std::string_view name) const noexcept {
    for (const auto& s : stations)
        if (s.name == name) return &s;
    return nullptr;
}

// Goes from group to name, then from name to station. A route whose station is not in the list
// gives null just as a missing route does, so callers have one case to handle.
const Station* Layout::of_group(std::string_view codgru) const noexcept {
    const auto it = routes.find(std::string(codgru));
    return it == routes.end() ? nullptr : find(it->second);
}

Layout current() {
    Layout layout;
    // Having no local database is a normal state here: it is not logged and leaves the outage flag
    // alone.
    if (!local_store::ready()) return layout;
    try {
        const Params store = Params().set("store", journal::store_key());
        const data::ResultSet rows = local_store::read(kLayoutSql, store, kReadBound);
        const int codgru = rows.column_index("codgru");
        for (int r = 0; r < rows.row_count(); ++r) {
            // A non-null codgru marks a row from the route half of the union, whose name column
            // carries the station the route leads to. Without this test a route would be read as a
            // station with model 0 and no port.
            if (!rows.is_null(r, codgru)) {
                layout.routes[rows.as_text(r, "codgru")] = rows.as_text(r, "name");
                continue;
            }
            layout.stations.push_back({rows.as_text(r, "name"), rows.as_int(r, "model"),
                                       rows.as_text(r, "port"), rows.as_text(r, "fallback"),
                                       rows.as_bool(r, "screen")});
        }
        unreadable.store(false);
    } catch (const std::exception& e) {
        // exchange returns the former value, so of several threads failing at once only the one
        // that finds false writes the line. The next read that works clears the flag and arms the
        // log again.
        if (!unreadable.exchange(true)) {
            log_error(failure_line(e) +
                      " (the kitchen stations could not be read: every item goes to the kitchen "
                      "printer of sistema until they can)");
        }
        // Not the local layout, which could hold stations without their routes if a row failed
        // halfway.
        return {};
    }
    return layout;
}

Layout from_json(std::string_view text) {
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(text, ec);
    if (ec || !doc.is_object()) refuse("the stations must be one JSON object");
    const auto& root = doc.get_object();
    Layout layout;
    // Both lists may be absent, so {} is a valid layout, and storing it clears the stations and
    // routes. A list given as null is refused.
    const auto* list = root.if_contains("estacoes");
    if (list != nullptr && !list->is_array()) refuse("\"estacoes\" must be a list");
    std::set<std::string> names;
    if (list != nullptr) {
        for (const auto& item : list->get_array()) {
            if (!item.is_object()) refuse("each of \"estacoes\" must be an object");
            const auto& o = item.get_object();
            Station s;
            s.name = std::string(trim(text_member(o, "nome", true, "a station")));
            const std::size_t n = characters(s.name);
            if (n == 0 || n > kNameChars)
                refuse("a station's \"nome\" must be 1 to 40 printable characters");
            const std::string where = "station \"" + s.name + "\"";
            if (!names.insert(s.name).second) refuse(where + " is given twice");
            if (const auto* m = o.if_contains("modelo"); m != nullptr && !m->is_null()) {
                // Whole numbers only: the parser holds 2.0 as a double, so it is refused, as are
                // -1 and 65536. The range test comes before the cast and keeps it exact.
                if (!m->is_int64() || m->get_int64() < 0 || m->get_int64() > 0xFFFF)
                    refuse(where + ": \"modelo\" must be a printer model number");
                s.model = static_cast<int>(m->get_int64());
            }
            s.port = std::string(trim(text_member(o, "porta", false, where)));
            s.fallback = std::string(trim(text_member(o, "reserva", false, where)));
            if (const auto* t = o.if_contains("tela"); t != nullptr && !t->is_null()) {
                if (!t->is_bool()) refuse(where + ": \"tela\" must be true or false");
                s.screen = t->get_bool();
            }
            check_printer(s);
            layout.stations.push_back(std::move(s));
        }
    }
    // Runs once the whole list is read, so a station may name a fallback that stands later in it.
    for (const auto& s : layout.stations) {
        if (s.fallback.empty()) continue;
        if (s.fallback == s.name) refuse("station \"" + s.name + "\" is its own fallback");
        if (layout.find(s.fallback) == nullptr)
            refuse("station \"" + s.name + "\": its fallback \"" + s.fallback +
                   "\" names no station");
    }
    const auto* routes = root.if_contains("rotas");
    if (routes != nullptr && !routes->is_array()) refuse("\"rotas\" must be a list");
    if (routes != nullptr) {
        for (const auto& item : routes->get_array()) {
            if (!item.is_object()) refuse("each of \"rotas\" must be an object");
            const auto& o = item.get_object();
            const std::string codgru = std::string(trim(text_member(o, "codgru", true, "a route")));
            if (codgru.empty() || characters(codgru) > kGroupChars)
                refuse("a route's \"codgru\" must be 1 to 20 printable characters");
            const std::string station =
                std::string(trim(text_member(o, "estacao", true, "a route")));
            if (layout.find(station) == nullptr)
                refuse("the route of group \"" + codgru + "\" names no station (\"" + station +
                       "\")");
            // emplace keeps the existing route and reports false. Codes are compared as text, so
            // "1" and "0001" are two groups.
            if (!layout.routes.emplace(codgru, station).second)
                refuse("group \"" + codgru + "\" is routed twice");
        }
    }
    return layout;
}

// Writes the form from_json reads, with empty ports and fallbacks as "". Stations keep their
// order; routes come out sorted by codgru, as the map holds them.
std::string to_json(const Layout& layout) {
    json::ObjectWriter w;
    w.begin_object().key("estacoes").begin_array();
    for (const auto& s : layout.stations) {
        w.begin_object();
        w.key("nome").string(s.name);
        w.key("modelo").integer(s.model);
        w.key("porta").string(s.port);
        w.key("reserva").string(s.fallback);
        w.key("tela").boolean(s.screen);
        w.end_object();
    }
    w.end_array().key("rotas").begin_array();
    for (const auto& [codgru, station] : layout.routes) {
        w.begin_object().key("codgru").string(codgru).key("estacao").string(station).end_object();
    }
    w.end_array().end_object();
    return w.take();
}

// Clears and refills, so a station missing from the layout is gone afterwards. The layout is
// written as given: the rules on names, fallbacks and routes are applied in from_json. Routes are
// deleted before the stations and inserted after them, so no route row stands without its station.
void replace(const Layout& layout, std::string_view changed_by, std::string_view address) {
    const std::string& store = journal::store_key();
    local_store::transaction([&](data::Transaction& tx) {
        tx.exec(kDeferSql);
        tx.exec(kClearRoutesSql, Params().set("store", store));
        tx.exec(kClearStationsSql, Params().set("store", store));
        for (const auto& s : layout.stations) {
            tx.exec(kStationSql, Params()
                                     .set("store", store)
                                     .set("name", s.name)
                                     .set("model", s.model)
                                     .set("port", s.port)
                                     .set("fallback", s.fallback)
                                     .set("screen", s.screen ? "true" : "false"));
        }
        for (const auto& [codgru, station] : layout.routes) {
            tx.exec(kRouteSql,
                    Params().set("store", store).set("codgru", codgru).set("station", station));
        }
        // Part of the same transaction, so the record of changes holds none that was rolled back
        // and lacks none that was committed.
        tx.exec(kChangeSql, Params()
                                .set("store", store)
                                .set("changed_by", changed_by)
                                .set("address", address)
                                .set("layout", to_json(layout)));
    });
}

std::string fallback_line(std::string_view station) {
    return "<ce><n>RESERVA — era: " + print::literal(station) + "</N></ce>";
}

}  // namespace dz::services::stations
