/*
 * Answers the admin page's requests about printers: their present state and recent jobs, the list
 * of groups, a test page, and the reprint of an earlier job. The path is matched first, then the
 * method, and only then is a body read, so the printing services are called with values already
 * checked. Helpers throw Refusal, and the answering function turns it and the services' exceptions
 * into JSON answers. A path that is none of these is handed back unanswered, for the caller to go
 * on with.
 */
#include "host/AdminPrinters.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "data/local_store.hpp"
#include "host/AdminAnswer.hpp"
#include "print/pos_printer.hpp"
#include "services/print_queue.hpp"
#include "services/printers.hpp"

namespace dz::host {

namespace {

namespace journal = services::journal;
namespace printers = services::printers;
using admin::Refusal;

constexpr int kLastJobs = 5;

// There is no default case, so a compiler that warns about unhandled enum values points here when
// a state is added. Until it gets a case, such a state reads as "nao_consultada".
std::string_view state_name(print::StatusNow::State state) {
    switch (state) {
        case print::StatusNow::State::ready:
            return "pronta";
        case print::StatusNow::State::refuses:
            return "com_problema";
        case print::StatusNow::State::silent:
            return "sem_resposta";
        case print::StatusNow::State::unreachable:
            return "inacessivel";
        case print::StatusNow::State::not_asked:
            break;
    }
    return "nao_consultada";
}

void write_job(json::ObjectWriter& w, const journal::Job& job) {
    w.begin_object();
    w.key("id").integer(job.id);
    w.key("quando").string(job.when);
    w.key("tipo").string(job.kind);
    // A codmesa of 0 means the job has no table, and goes out as null so that the page does not
    // show a table 0.
    w.key("mesa");
    if (job.codmesa != 0)
        w.integer(job.codmesa);
    else
        w.null();
    w.key("resultado").string(job.outcome);
    w.key("causa").string(job.cause);
    w.key("reimpressao").boolean(job.reprint);
    w.key("reimprimivel").boolean(job.has_text);
    w.end_object();
}

// Joins several sources for each printer: the live state by position, the last notice and the
// recent jobs by port. Two printers on the same port therefore show the same notice and jobs.
std::string printers_json() {
    const std::vector<printers::Printer> all = printers::all();
    // The loop pairs statuses with all by index, so status_now has to give one entry per printer,
    // in the same order.
    const std::vector<print::StatusNow> statuses = printers::status_now(all);
    const auto last = services::print_queue::snapshot().last_status;
    // Read once, so that diario agrees with the job lists below. With the journal closed the lists
    // are empty, and diario false tells the page that this does not mean nothing was printed.
    const bool journal_open = data::local_store::ready();
    json::ObjectWriter w;
    w.begin_object().key("impressoras").begin_array();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const printers::Printer& p = all[i];
        w.begin_object();
        w.key("estacao");
        if (p.station)
            w.string(*p.station);
        else
            w.null();
        w.key("modelo").integer(p.model);
        w.key("impressora").string(print::model_from_number(p.model).name);
        w.key("porta").string(p.port);
        w.key("estado").string(state_name(statuses[i].state));
        w.key("causa").string(statuses[i].text);
        const auto said = last.find(p.port);
        w.key("ultimo_aviso").string(said == last.end() ? std::string() : said->second);
        w.key("trabalhos").begin_array();
        if (journal_open) {
            for (const journal::Job& job : journal::port_jobs(p.port, kLastJobs)) write_job(w, job);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("diario").boolean(journal_open);
    w.end_object();
    return w.take();
}

std::string groups_json() {
    json::ObjectWriter w;
    w.begin_array();
    for (const printers::Group& g : printers::groups()) {
        w.begin_object().key("codgru").string(g.codgru).key("nomgru").string(g.nomgru).end_object();
    }
    w.end_array();
    return w.take();
}

boost::json::object body_object(const web::Request& request) {
    if (!web::is_json_media_type(request.headers.get("Content-Type")))
        throw Refusal(415, "Envie o pedido como application/json.");
    boost::system::error_code ec;
    // Given an error_code, parse reports malformed text through ec instead of throwing, so it is
    // answered as a 400 and not by the general 503 handler.
    const boost::json::value doc = boost::json::parse(request.body, ec);
    if (ec || !doc.is_object()) throw Refusal(400, "O pedido deve ser um objeto JSON.");
    // doc is local, so the object is copied out before doc is destroyed.
    return doc.get_object();
}

// {"estacao": "Grelha"}, or null for sistema's kitchen printer.
std::optional<std::string> station_of(const boost::json::object& body) {
    const auto* value = body.if_contains("estacao");
    // A missing key is refused, not read as null; otherwise a misspelt key would quietly send the
    // page to the kitchen printer.
    if (value == nullptr)
        throw Refusal(400, "Diga a estação (\"estacao\"), ou null para a impressora da cozinha.");
    if (value->is_null()) return std::nullopt;
    if (!value->is_string()) throw Refusal(400, "\"estacao\" deve ser um texto ou null.");
    return std::string(value->get_string());
}

// {"id": 123}: a job id is a whole number from 1 on.
std::int64_t job_of(const boost::json::object& body) {
    const auto* value = body.if_contains("id");
    // Boost.JSON holds a number as int64 only if it is written without fraction or exponent and
    // fits the type: 123 passes, while 123.0, "123" in quotes, 0 and -5 are refused.
    if (value != nullptr && value->is_int64() && value->get_int64() > 0) return value->get_int64();
    throw Refusal(400, "\"id\" deve ser o número de um trabalho do diário (1 ou mais).");
}

// An outcome with impresso false still goes out with status 200: the request was carried through,
// and resultado tells what came of it.
std::string outcome_json(const printers::Outcome& outcome) {
    json::ObjectWriter w;
    w.begin_object();
    w.key("impresso").boolean(outcome.printed);
    w.key("resultado").string(outcome.text);
    w.end_object();
    return w.take();
}

void method_not_allowed(web::Response& response, const char* allow) {
    response.status = 405;
    response.headers.set("Allow", allow);
    response.headers.set("Content-Type", std::string(web::kTextContentType));
    response.body = "Método não permitido.\n";
}

}  // namespace

// Returns false only for a path outside its four, and then leaves response untouched. For those
// four it returns true even when the answer is a refusal, so the caller must stop there.
bool answer_admin_printers(const web::Request& request, web::Response& response) {
    const std::string& path = request.path;
    const bool read = path == "/admin/api/grupos" || path == "/admin/api/impressoras";
    const bool print =
        path == "/admin/api/impressoras/teste" || path == "/admin/api/impressoras/reimprimir";
    if (!read && !print) return false;
    if (read && request.method != "GET" && request.method != "HEAD") {
        method_not_allowed(response, "GET, HEAD");
        return true;
    }
    if (print && request.method != "POST") {
        method_not_allowed(response, "POST");
        return true;
    }
    try {
        if (path == "/admin/api/grupos") {
            admin::private_answer(response, web::kJsonContentType, groups_json());
            return true;
        }
        if (path == "/admin/api/impressoras") {
            admin::private_answer(response, web::kJsonContentType, printers_json());
            return true;
        }
        const services::audit::Actor actor{"admin", "", std::string(request.client_address())};
        const boost::json::object body = body_object(request);
        // Only a reprint depends on the journal; a test page goes ahead without the local store.
        // The body was parsed just before, so a malformed one gets its 400 or 415 even while the
        // store is down.
        if (!data::local_store::ready() && path.ends_with("/reimprimir"))
            throw Refusal(503,
                          "O diário de impressão fica no banco de dados local, que não está "
                          "disponível (PARAM03/PARAM04 nas configurações).");
        // Just the chosen branch is evaluated, so a test page is not asked for an id, nor a
        // reprint for a station.
        const printers::Outcome outcome = path.ends_with("/teste")
                                              ? printers::test_page(station_of(body), actor)
                                              : printers::reprint(job_of(body), actor);
        admin::private_answer(response, web::kJsonContentType, outcome_json(outcome));
    } catch (const Refusal& refusal) {
        // Refusal is caught ahead of std::exception, its base class; the other way round each 400
        // and 415 thrown above would become a 503.
        admin::refuse(response, refusal);
    } catch (const MvcError& e) {
        // An MvcError brings its own status, which is passed on with its text instead of a fixed
        // one.
        admin::refuse(response, Refusal(e.status(), e.what()));
    } catch (const std::exception& e) {
        admin::refuse(response,
                      Refusal(503, answerable_message(e, failure_line(e) + " (" + path + ")")));
    }
    return true;
}

}  // namespace dz::host
