/*
 * Answers requests for the admin page and its data, after giving the station and printer paths to
 * their own handlers. An audit request takes one path: the query string becomes a Query, read
 * fetches that day's rows, and day_json or day_csv renders them. The functions along it throw
 * Refusal for input or a store they cannot serve, and the answering function turns that into a
 * status and a JSON body. The waiter filter acts at rendering, not at reading, so the JSON can
 * show one waiter's rows beside the totals of the others.
 */
#include "host/AdminPage.hpp"

#include <charconv>
#include <ctime>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "common/csv.hpp"
#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "data/local_store.hpp"
#include "host/AdminAnswer.hpp"
#include "host/AdminPrinters.hpp"
#include "services/audit.hpp"
#include "services/stations.hpp"

namespace dz::host {

void admin::private_answer(web::Response& response, std::string_view content_type,
                           std::string body) {
    // The status becomes 200 whatever it was before, so a caller wanting another one must set it
    // afterwards, as refuse does.
    response.status = 200;
    response.headers.set("Content-Type", std::string(content_type));
    // The trail names waiters and devices: no cache keeps it.
    response.headers.set("Cache-Control", "no-store");
    // Holds the browser to the declared type, so audit text that happens to contain markup is not
    // shown as a page.
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.headers.set("Referrer-Policy", "no-referrer");
    response.body = std::move(body);
}

void admin::refuse(web::Response& response, const Refusal& refusal) {
    json::ObjectWriter w;
    w.begin_object().key("erro").string(refusal.what()).end_object();
    private_answer(response, web::kJsonContentType, w.take());
    // Overwrites the 200 that private_answer has just set; placed before that call, the refusal
    // would go out as a success.
    response.status = refusal.status();
}

namespace {

namespace audit = services::audit;

// As the waiters' app: our own origin only, no inline script or style.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr std::size_t kWaiterChars = 20;

using admin::private_answer;
using admin::Refusal;
using admin::refuse;

// The query's fields, form-decoded ("+" is a blank); a field given twice keeps the last.
std::map<std::string, std::string, std::less<>> query_fields(std::string_view target) {
    std::map<std::string, std::string, std::less<>> fields;
    const auto question = target.find('?');
    if (question == std::string_view::npos) return fields;
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // Splitting comes before decoding, so an encoded "%26" stays part of its value instead of
        // ending it.
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // The first "=" divides the pair: "a=b=c" gives name "a" and value "b=c". Without one,
        // substr(0, npos) takes the whole pair as the name and the value is empty.
        const auto eq = pair.find('=');
        std::string name(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // Plus signs become blanks before the percent decoding; the other order would turn an
        // encoded plus into a blank as well. "A%2BB+C" gives "A+B C".
        for (std::string* part : {&name, &value}) {
            for (char& ch : *part)
                if (ch == '+') ch = ' ';
            auto decoded = percent_decode_strict(*part);
            if (!decoded) throw Refusal(400, "Endereço malformado: um \"%\" sem dois dígitos.");
            *part = std::move(*decoded);
        }
        fields[std::move(name)] = std::move(value);
    }
    return fields;
}

std::string field(const std::map<std::string, std::string, std::less<>>& fields,
                  std::string_view name) {
    // A missing field and one holding only blanks both come back as empty text, so query_of treats
    // them alike.
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : std::string(trim(found->second));
}

// The checked filters of one audit request. bounds is derived from dia, and an empty garcom lets
// the rows of every waiter through.
struct Query {
    std::string dia;
    std::string garcom;
    std::string acao;
    DayBounds bounds;
};

// Each failed check throws a Refusal with status 400, so a Query that is returned names a real day
// and an action that is either empty or listed by audit::actions().
Query query_of(std::string_view target) {
    const auto fields = query_fields(target);
    Query q;
    q.dia = field(fields, "dia");
    // No day given means today on the server's local calendar; the text is kept because the answer
    // and the CSV file name repeat it.
    if (q.dia.empty()) q.dia = local_time_text("%Y-%m-%d");
    const auto bounds = local_day(q.dia);
    if (!bounds)
        throw Refusal(
            400, "Dia inválido: use AAAA-MM-DD, por exemplo " + local_time_text("%Y-%m-%d") + ".");
    q.bounds = *bounds;
    q.garcom = field(fields, "garcom");
    // A code over the limit is refused, not cut: a cut one could equal another waiter's code in
    // the exact comparisons made at rendering.
    if (utf8_prefix(q.garcom, kWaiterChars).size() != q.garcom.size())
        throw Refusal(400, "Código de garçom longo demais.");
    q.acao = field(fields, "acao");
    if (!q.acao.empty()) {
        bool known = false;
        for (const std::string_view a : audit::actions()) known = known || a == q.acao;
        if (!known) throw Refusal(400, "Ação desconhecida: " + one_line(q.acao) + ".");
    }
    return q;
}

// The day's rows under the action filter; the waiter filter is applied by the
// caller, so the totals name every waiter of the day.
audit::Day read(const Query& q) {
    // This test stays outside the try: Refusal is a std::exception, so inside it the catch below
    // would record an incident and replace this text with its own.
    if (data::local_store::status() == data::local_store::Status::off)
        throw Refusal(503,
                      "O registro de auditoria está desligado: o servidor não tem banco de dados "
                      "local (PARAM03/PARAM04).");
    try {
        audit::Filter filter;
        filter.from = q.bounds.from;
        filter.to = q.bounds.to;
        filter.action = q.acao;
        return audit::read_day(filter);
    } catch (const std::exception& e) {
        // The failure's detail goes to the incident record; the client gets a general text and the
        // incident's label to quote.
        const std::string id = record_incident(failure_line(e) + " (the admin page's audit read)");
        throw Refusal(503,
                      "O banco de dados local não respondeu; tente de novo. " + incident_label(id));
    }
}

// One waiter's counts for the day. acoes takes each row, while cancelamentos and alteracoes take
// different actions, so their sum never exceeds acoes.
struct Totals {
    std::string nomven;
    int acoes = 0;
    int cancelamentos = 0;
    int alteracoes = 0;
    double valor_cancelado = 0;
};

bool is_change(std::string_view action) {
    return action == audit::kEditarItem || action == audit::kExcluirAdicional ||
           action == audit::kExcluirAdicionais || action == audit::kExcluirPreferencia ||
           action == audit::kExcluirPreferencias;
}

// A waiter with one cancelled item worth 12.50, one edited item and one row of some other kind
// gets acoes 3, cancelamentos 1, alteracoes 1 and valor_cancelado 12.5. The map orders the codes
// as text, so "10" comes before "9".
std::map<std::string, Totals> totals_of(const audit::Day& day) {
    std::map<std::string, Totals> totals;
    for (const audit::Row& row : day.rows) {
        Totals& t = totals[row.codven];
        // The first name that is not empty wins; a different name in a later row of the same
        // waiter is ignored.
        if (t.nomven.empty()) t.nomven = row.nomven;
        ++t.acoes;
        if (row.action == audit::kCancelarItem) {
            ++t.cancelamentos;
            // The amount is the item's total before the cancellation. A row without that earlier
            // state still counts as a cancellation but adds no value.
            if (row.antes) t.valor_cancelado += row.antes->valtot;
        } else if (is_change(row.action)) {
            ++t.alteracoes;
        }
    }
    return totals;
}

// A missing number is written as null, not 0, so the reader can tell the two apart.
void write_optional(json::ObjectWriter& w, const std::optional<std::int32_t>& value) {
    if (value)
        w.integer(*value);
    else
        w.null();
}

// Rows are filtered by waiter but the totals are taken from the whole of day, so choosing one
// waiter leaves the garcons list complete. The totals know only the rows in day: under an action
// filter, or when truncado is true, they cover just those.
std::string day_json(const Query& q, const audit::Day& day) {
    json::ObjectWriter w;
    w.begin_object();
    w.key("dia").string(q.dia);
    w.key("garcom").string(q.garcom);
    w.key("acao").string(q.acao);
    w.key("truncado").boolean(day.truncated);
    w.key("linhas").begin_array();
    for (const audit::Row& row : day.rows) {
        if (!q.garcom.empty() && row.codven != q.garcom) continue;
        w.begin_object();
        w.key("id").integer(row.id);
        w.key("hora").string(local_time_text("%H:%M:%S", row.at));
        w.key("acao").string(row.action);
        w.key("mesa");
        write_optional(w, row.codmesa);
        w.key("item");
        write_optional(w, row.item);
        w.key("codven").string(row.codven);
        w.key("nomven").string(row.nomven);
        w.key("antes");
        audit::write_item(w, row.antes);
        w.key("depois");
        audit::write_item(w, row.depois);
        w.key("detalhe").string(row.detail);
        w.key("motivo").string(row.reason);
        w.key("resposta").string(row.outcome);
        w.key("autor").string(row.actor);
        w.key("endereco").string(row.address);
        w.end_object();
    }
    w.end_array();
    w.key("garcons").begin_array();
    for (const auto& [codven, t] : totals_of(day)) {
        w.begin_object();
        w.key("codven").string(codven);
        w.key("nomven").string(t.nomven);
        w.key("acoes").integer(t.acoes);
        w.key("cancelamentos").integer(t.cancelamentos);
        w.key("alteracoes").integer(t.alteracoes);
        w.key("valor_cancelado").number(t.valor_cancelado);
        w.end_object();
    }
    w.end_array();
    w.key("acoes").begin_array();
    // The list that query_of checks acao against travels with the data, so a choice offered from
    // it is one the server accepts.
    for (const std::string_view a : audit::actions()) w.string(a);
    w.end_array();
    w.end_object();
    return w.take();
}

// The member pointer picks the field, which lets one function serve both quantity and total. A
// missing item gives an empty cell, not a 0 that would read as a real amount.
std::string number_text(const std::optional<audit::Item>& item, double audit::Item::*field) {
    return item ? json::general((*item).*field) : std::string();
}

std::string text_of(const std::optional<audit::Item>& item, std::string audit::Item::*field) {
    return item ? (*item).*field : std::string();
}

std::string optional_text(const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

// Cells match the 19 header columns by position alone, so a column added to one list needs its
// counterpart at the same place in the other.
std::string day_csv(const Query& q, const audit::Day& day) {
    // The byte order mark lets spreadsheet programs recognise UTF-8; without it some would garble
    // the accented letters.
    std::string out(csv::kUtf8Bom);
    csv::append_record(
        out, {"Data", "Hora", "Código do garçom", "Garçom", "Ação", "Mesa", "Item", "Produto",
              "Qtd. antes", "Qtd. depois", "Obs. antes", "Obs. depois", "Total antes",
              "Total depois", "Detalhe", "Motivo", "Resposta", "Autor", "Endereço"});
    for (const audit::Row& row : day.rows) {
        if (!q.garcom.empty() && row.codven != q.garcom) continue;
        // The product is named from the state before the change, or from the state after it when
        // there was none before, so a row with only depois still shows its product.
        const std::optional<audit::Item>& product = row.antes ? row.antes : row.depois;
        const std::string produto = product ? product->nompro : std::string();
        csv::append_record(
            out,
            {q.dia, local_time_text("%H:%M:%S", row.at), row.codven, row.nomven, row.action,
             optional_text(row.codmesa), optional_text(row.item), produto,
             number_text(row.antes, &audit::Item::qtdpro),
             number_text(row.depois, &audit::Item::qtdpro), text_of(row.antes, &audit::Item::obs),
             text_of(row.depois, &audit::Item::obs), number_text(row.antes, &audit::Item::valtot),
             number_text(row.depois, &audit::Item::valtot), row.detail, row.reason, row.outcome,
             row.actor, row.address});
    }
    return out;
}

}  // namespace

// Checks the shape, reads the three numbers and lets mktime find the local midnight of that day
// and of the next. Nothing is trimmed or padded here: "2027-2-3" fails the length test.
std::optional<DayBounds> local_day(std::string_view day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
    int parts[3] = {};
    const std::string_view pieces[3] = {day.substr(0, 4), day.substr(5, 2), day.substr(8, 2)};
    for (int i = 0; i < 3; ++i) {
        const auto [end, ec] =
            std::from_chars(pieces[i].data(), pieces[i].data() + pieces[i].size(), parts[i]);
        // The end test refuses a piece that was read only in part: for "1x" from_chars stops after
        // the 1 and reports success.
        if (ec != std::errc{} || end != pieces[i].data() + pieces[i].size()) return std::nullopt;
    }
    // Returns the instant together with the tm as mktime rewrote it, since only the rewritten
    // fields show whether the date was a real one.
    const auto midnight = [&](int day_of_month) {
        std::tm t{};
        t.tm_year = parts[0] - 1900;
        t.tm_mon = parts[1] - 1;
        t.tm_mday = day_of_month;
        t.tm_isdst = -1;  // the zone's own rule for that day
        const std::time_t at = std::mktime(&t);
        return std::make_pair(at, t);
    };
    const auto [from, normalised] = midnight(parts[2]);
    // mktime moves 2027-02-30 to March: a day that does not exist is refused.
    if (from == -1 || normalised.tm_year != parts[0] - 1900 || normalised.tm_mon != parts[1] - 1 ||
        normalised.tm_mday != parts[2])
        return std::nullopt;
    // mktime carries day 32 of January to 1 February, so the ends of months and years need no case
    // of their own. Adding 86400 seconds to from instead would miss midnight on a day that a clock
    // change makes 23 or 25 hours long.
    return DayBounds{from, midnight(parts[2] + 1).first};
}

namespace {

// The kitchen's stations: GET reads them, PUT replaces them (a JSON body as
// stations::from_json takes it), the change recorded.
void answer_stations(const web::Request& request, web::Response& response) {
    namespace stations = services::stations;
    // Asked before the method is looked at, so a PUT is refused before its body is parsed.
    if (!data::local_store::ready()) {
        refuse(response, Refusal(503,
                                 "As estações ficam no banco de dados local, que não está "
                                 "disponível (PARAM03/PARAM04 nas configurações)."));
        return;
    }
    try {
        if (request.method == "PUT") {
            if (!web::is_json_media_type(request.headers.get("Content-Type")))
                throw Refusal(415, "Envie as estações como application/json.");
            // from_json runs before replace is entered, so a body that makes it throw leaves the
            // stations as they were.
            stations::replace(stations::from_json(request.body), "admin", request.client_address());
        }
        // Both methods get here: a PUT is answered with the stations read back after the change,
        // not with an echo of its body.
        private_answer(response, web::kJsonContentType, stations::to_json(stations::current()));
    } catch (const MvcError& e) {
        refuse(response, Refusal(400, e.what()));
    } catch (const Refusal& refusal) {
        // Refusal must be caught ahead of std::exception, its base class, or the 415 above would
        // be answered as a 503.
        refuse(response, refusal);
    } catch (const std::exception& e) {
        refuse(response,
               Refusal(503, answerable_message(e, failure_line(e) + " (/admin/api/estacoes)")));
    }
}

}  // namespace

// The order of the tests matters. The stations take PUT and some printer routes take POST, so both
// come before the test that lets only GET and HEAD through; the file lookup is last because it
// treats whatever path remains as a file name.
void answer_admin_page(const web::Request& request, web::Response& response) {
    const std::string& path = request.path;
    if (path == "/admin/api/estacoes" &&
        (request.method == "GET" || request.method == "HEAD" || request.method == "PUT")) {
        answer_stations(request, response);
        return;
    }
    // True means the response is already filled in, possibly with a refusal, and must be left
    // alone.
    if (answer_admin_printers(request, response)) return;
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.headers.set("Allow", "GET, HEAD");
        response.headers.set("Content-Type", std::string(web::kTextContentType));
        response.body = "Método não permitido.\n";
        return;
    }
    if (path == "/admin") {
        // The page's files are relative to its folder.
        response.status = 308;
        response.headers.set("Location", "/admin/");
        return;
    }
    if (path == "/admin/api/auditoria" || path == "/admin/api/auditoria.csv") {
        const bool csv = path.ends_with(".csv");
        try {
            const Query q = query_of(request.target);
            const audit::Day day = read(q);
            if (!csv) {
                private_answer(response, web::kJsonContentType, day_json(q, day));
                return;
            }
            private_answer(response, "text/csv;charset=utf-8;header=present", day_csv(q, day));
            // The day was checked as digits and dashes: a safe file name.
            std::string disposition = "attachment; filename=\"auditoria-";
            disposition.append(q.dia).append(".csv\"");
            response.headers.set("Content-Disposition", disposition);
        } catch (const Refusal& refusal) {
            refuse(response, refusal);
        }
        return;
    }
    // The path must be at least as long as "/admin/", or substr throws; the shorter "/admin" has
    // already returned above. For "/admin/" itself the name is empty and index.html is served.
    const std::string_view name = std::string_view(path).substr(std::string_view("/admin/").size());
    for (const web::EmbeddedFile& file : admin_page_files()) {
        if (file.name == name || (name.empty() && file.name == "index.html")) {
            private_answer(response, web::content_type_of(file.name), std::string(file.bytes));
            // Only the page's files get the policy, as it governs what a loaded page may run and
            // fetch.
            response.headers.set("Content-Security-Policy", kPagePolicy);
            return;
        }
    }
    response.status = 404;
    response.headers.set("Content-Type", std::string(web::kTextContentType));
    response.body = "Página não encontrada.\n";
}

}  // namespace dz::host
