/*
 * Gathers the kitchen printers from the sistema table and the station layout, asks them how they
 * are, and prints test pages and journal reprints on them. test_page and reprint first check the
 * request and throw MvcError when it cannot be met, so a refused request neither prints nor enters
 * the audit trail. Past those checks both build a Ticket and an audit Entry and hand them to
 * print_recorded, which turns a printing failure into an Outcome instead of letting it escape. The
 * functions keep no state between calls: printers, layout and job are read afresh each time.
 */
#include "services/printers.hpp"

#include <ctime>
#include <exception>
#include <future>
#include <utility>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/text.hpp"
#include "data/UPoolConnection.hpp"
#include "print/job.hpp"
#include "print/printer_error.hpp"
#include "services/stations.hpp"

namespace dz::services::printers {

namespace {

// sistema_printer reads these columns by position: 0 is the model, 1 the port. Keep the order when
// editing.
constexpr std::string_view kImpressoraCozinha =
    "select xidmodeloimpcozinha, xportaimpcozinha from sistema";
constexpr std::string_view kGrupos = "select codgru, nomgru from arqgru order by codgru, id";

// The name a ticket and the trail give a printer.
constexpr std::string_view kSistema = "cozinha (sistema)";

Printer sistema_printer() {
    const data::ResultSet rs = data::read(data::kConexaoLumbraEstoque, kImpressoraCozinha);
    // Without a row in sistema the result has no station, model 0 and an empty port, and all()
    // still lists it first.
    if (rs.empty()) return {};
    return {std::nullopt, rs.as_int(0, 0), rs.as_text(0, 1)};
}

// Prints and says what became of it; the trail keeps who asked.
Outcome print_recorded(const journal::Ticket& ticket, const audit::Actor& actor,
                       audit::Entry entry) {
    Outcome outcome;
    try {
        outcome.text = print::delivery_name(journal::print_now(ticket));
        outcome.printed = true;
    } catch (const print::PrinterError& e) {
        outcome.text = e.what();
    } catch (const std::exception& e) {
        outcome.text = failure_line(e);
    }
    // Reached after a failure as well as a success, so the trail also keeps prints that did not
    // come out, with their cause.
    entry.outcome = outcome.text;
    audit::record(actor, entry);
    return outcome;
}

}  // namespace

std::vector<Printer> all() {
    std::vector<Printer> printers{sistema_printer()};
    for (const stations::Station& s : stations::current().stations) {
        // Stations without a port are skipped, so positions in this list do not match positions in
        // the layout.
        if (!s.port.empty()) printers.push_back({s.name, s.model, s.port});
    }
    return printers;
}

std::vector<print::StatusNow> status_now(const std::vector<Printer>& printers) {
    // One thread for each, so a silent printer costs the budget once, not once each.
    return blocking::run([&] {
        std::vector<std::future<print::StatusNow>> asked;
        asked.reserve(printers.size());
        for (const Printer& p : printers) {
            // launch::async forces a thread; the default policy may put the work off until get(),
            // asking the printers one after another. The futures are kept in the vector because
            // dropping one would wait for its answer at once.
            asked.push_back(std::async(std::launch::async, [port = p.port] {
                try {
                    const print::PortSpec spec = print::parse_port(port, kStatusBudget);
                    return print::ask_status(spec, kStatusBudget);
                } catch (const std::exception& e) {
                    // Caught inside the task, since get() would rethrow it and lose the other
                    // printers' answers.
                    return print::StatusNow{print::StatusNow::State::unreachable, e.what()};
                }
            }));
        }
        std::vector<print::StatusNow> statuses;
        statuses.reserve(asked.size());
        // Collected in asking order, not answering order, so statuses[i] belongs to printers[i].
        for (auto& f : asked) statuses.push_back(f.get());
        return statuses;
    });
}

std::vector<Group> groups() {
    const data::ResultSet rs = data::read(data::kConexaoLumbraEstoque, kGrupos);
    std::vector<Group> out;
    out.reserve(static_cast<std::size_t>(rs.row_count()));
    for (int r = 0; r < rs.row_count(); ++r) out.push_back({rs.as_text(r, 0), rs.as_text(r, 1)});
    return out;
}

Outcome test_page(const std::optional<std::string>& station, const audit::Actor& actor) {
    Printer printer;
    if (station) {
        // Held in a local so the layout outlives the pointer find() returns.
        const stations::Layout layout = stations::current();
        const stations::Station* s = layout.find(*station);
        if (s == nullptr) throw MvcError("Nenhuma estação se chama \"" + *station + "\".", 404);
        if (s->port.empty())
            throw MvcError("A estação \"" + *station + "\" não tem impressora (porta vazia).", 409);
        printer = {s->name, s->model, s->port};
    } else {
        printer = sistema_printer();
    }
    const std::string name = station ? *station : std::string(kSistema);
    journal::Ticket ticket;
    ticket.kind = journal::kTeste;
    ticket.model = printer.model;
    ticket.port = printer.port;
    ticket.lines = {"<ce><e><n>TESTE DE IMPRESSÃO</N></e></ce>",
                    "<ce><n>TESTE DE IMPRESSÃO — " + print::literal(name) + " — " +
                        local_time_text("%d/%m/%Y %H:%M:%S") + "</N></ce>",
                    "", "", ""};
    audit::Entry entry;
    entry.action = audit::kTestePagina;
    entry.detail = name + " (" + printer.port + ")";
    return print_recorded(ticket, actor, std::move(entry));
}

Outcome reprint(std::int64_t id, const audit::Actor& actor) {
    const std::optional<journal::Job> job = journal::job(id);
    if (!job) throw MvcError("Nenhum trabalho " + std::to_string(id) + " no diário.", 404);
    if (!job->has_text)
        throw MvcError("O texto do trabalho " + std::to_string(id) +
                           " não foi guardado: não há o que reimprimir.",
                       409);
    journal::Ticket ticket;
    ticket.kind = job->kind;
    ticket.codmesa = job->codmesa;
    ticket.items = job->items;
    ticket.model = job->model;
    // Model and port come from the job, so a station given another printer since then does not
    // redirect the reprint.
    ticket.port = job->port;
    ticket.lines = journal::reprint_lines(job->text);
    ticket.reprint = true;
    audit::Entry entry;
    entry.action = audit::kReimpressaoAdmin;
    // A codmesa of 0 leaves the entry's field unset instead of recording table 0.
    if (job->codmesa != 0) entry.codmesa = job->codmesa;
    entry.detail = "trabalho " + std::to_string(id) + " (" + job->kind + ", " + job->port + ")";
    return print_recorded(ticket, actor, std::move(entry));
}

}  // namespace dz::services::printers
