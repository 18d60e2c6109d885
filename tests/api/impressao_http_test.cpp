// The ticket routes through the real executable: the kitchen printer on a
// loopback capture port (answering its status as told, or silent), this
// machine's check printer on a file.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/escpos.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"
#include "support/store_seed.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resumes one character past each hit, so overlapping matches count too: a run of 49 "=" holds 48
// of them twice and gives 2. The checks below for exactly one rule or one feed therefore also
// catch one that is too long.
std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Gives each test a fresh store database and its own server process. The kitchen tickets are read
// back from `capture_`, the table check from `check_file_`, and the marks the server leaves on the
// items from the database through impresso().
class ImpressaoHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& pg = PgCluster::instance();
        db_ = pg.fresh_database();
        // The database name goes into the file name, so fixtures on different databases do not
        // write over each other's check.
        check_file_ = fs::temp_directory_path() / ("dz-conferencia-" + db_ + ".txt");
        // The tests read the whole file, so one left by an interrupted run must go first. A file
        // that does not exist is no error here.
        fs::remove(check_file_);
        // The capture already has its port, being a member built before SetUp, so the printer
        // settings and the table can be in place before the server starts.
        pg.exec(db_, printers_sql(capture_.port_text(), 0, "FILE:" + check_file_.string()) +
                         table_12_sql());
        server_.emplace(db_);
        // A fatal failure here skips the test body, while TearDown still runs.
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
    }
    void TearDown() override { fs::remove(check_file_); }

    HttpResponse get(const std::string& path) { return server_->get(path); }
    // One letter per item in id order: "NS" means the first item is still to be sent and the
    // second has been printed.
    std::string impresso() {
        return PgCluster::instance().value(
            db_, "select string_agg(impresso, '' order by id) from arqmesasitens");
    }
    // The kitchen's and this machine's printer: both ESC/POS on `port`.
    void both_printers_on(const std::string& port) {
        // Changes the settings under a running server, with no restart. The kitchen's port is in
        // `sistema`, the check's model and port in `sistemaos`, so both tables need the update for
        // the three routes to reach the same printer.
        PgCluster::instance().exec(db_,
                                   "update sistema set xportaimpcozinha = '" + port +
                                       "'; update sistemaos set modelo_imp_cupom_nao_fiscal = 1,"
                                       " porta_imp_cupom_nao_fiscal = '" +
                                       port + "'");
    }
    // The server log, once the server has stopped.
    std::string stopped_server_log() {
        // The server has to exit before its log is read whole, so no request can follow this call
        // in a test. An exit code other than 0 fails the test but still returns the log.
        EXPECT_EQ(server_->process().stop(), 0);
        std::ifstream log(server_->process().folder() / "dazavud.log");
        return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    }

    // Declared before `server_`, so it is destroyed after it: the server is gone before its
    // printer's port closes.
    PrinterCapture capture_;
    std::string db_;
    fs::path check_file_;
    std::optional<StoreServer> server_;
};

TEST_F(ImpressaoHttp, KitchenRoutesPrintAndAnswer) {
    const auto start = std::chrono::steady_clock::now();
    auto r = get("/api/pedido/imprimiritemcozinha/12/2");
    // The capture never answers its status, as many printers do: asked once, it
    // still gets the ticket, well within the device time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"mensagem":"SUCESSO"})");
    auto job = capture_.next_job();
    ASSERT_TRUE(job);
    // A silent printer is given up after the first request. One that answers is asked the full
    // kStatusRequests sequence, as the tests further down expect.
    EXPECT_EQ(job->status_requests, escpos::kFirstStatusRequest);
    EXPECT_NE(job->ticket.find("1 - SUCO"), std::string::npos);
    // The item route marks just the item it printed, which leaves the pizza for the next call.
    EXPECT_EQ(impresso(), "NS");

    // The order route takes the items still marked N: PIZZA goes, and SUCO, already S, is not
    // printed a second time.
    r = get("/api/pedido/imprimirpedidocozinha/12");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"result":"1"})");
    job = capture_.next_job();
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find("2 - PIZZA"), std::string::npos);
    EXPECT_EQ(job->ticket.find("SUCO"), std::string::npos);
    EXPECT_EQ(impresso(), "SS");

    // With both items marked S there is nothing to send, which is "0", distinct from "1" for sent
    // and "2" for a failed print.
    EXPECT_EQ(get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"0"})");
    // There is no item 99. The lower-case "erro" is a different answer from the "ERRO" of a
    // printer that fails.
    EXPECT_EQ(get("/api/pedido/imprimiritemcozinha/12/99").body, R"({"mensagem":"erro"})");
}

TEST_F(ImpressaoHttp, TableCheckRoutePrintsWithTheServersRegionalSettings) {
    const auto r = get("/api/pedido/imprimirconferenciamesa/12");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"mensagem":"SUCESSO"})");
    // The answer has arrived, so the check must already be on the file. Binary mode keeps its line
    // ends and accented bytes as written.
    std::ifstream in(check_file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The child runs with pt_BR regional settings.
    EXPECT_NE(bytes.find("DATA ABERTURA: 05/03/2024 HORA: 19:00:00\n"), std::string::npos) << bytes;
    // Quantity, unit price and total with decimal commas: 2,00 x 7,50 = 15,00. The name is filled
    // with dots to 18 characters.
    EXPECT_NE(bytes.find("19:05 PIZZA.............  2,00     7,50    15,00 \n"), std::string::npos);
    EXPECT_NE(bytes.find(": 20,00\n"), std::string::npos);

    // The bare "ERRO" carries no model, port or cause, unlike this route's answer when the printer
    // fails.
    EXPECT_EQ(get("/api/pedido/imprimirconferenciamesa/13").body, R"({"mensagem":"ERRO"})");
}

TEST_F(ImpressaoHttp, FailureAnswersNameThePrinterNotTheStore) {
    // Nothing listens on the closed port, so the kitchen's connection fails, while the check fails
    // earlier, on an empty port setting.
    PgCluster::instance().exec(db_, "update sistema set xportaimpcozinha = 'TCP:127.0.0.1:" +
                                        std::to_string(PrinterCapture::closed_port()) +
                                        "'; update sistemaos set porta_imp_cupom_nao_fiscal = ''");
    EXPECT_EQ(get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"2"})");
    EXPECT_EQ(get("/api/pedido/imprimiritemcozinha/12/1").body, R"({"mensagem":"ERRO"})");
    const auto r = get("/api/pedido/imprimirconferenciamesa/12");
    EXPECT_EQ(r.status, 200);
    // The two spaces after "Porta:" are the separators on either side of the empty port.
    EXPECT_EQ(boost::json::parse(r.body).at("mensagem"),
              "ERRO - Modelo:0 Porta:  Porta não definida");
    // A failed print leaves the items at N, so a later send picks them up again.
    EXPECT_EQ(impresso(), "NN");

    // A store's failure inside the check: a plain text and its incident, the
    // store's message (the table it lacks) only in the log.
    PgCluster::instance().exec(db_, "drop table sistemaos");
    // Dropping the table breaks the check for the rest of the test, so this case comes last.
    const auto store = get("/api/pedido/imprimirconferenciamesa/12");
    const std::string texto(boost::json::parse(store.body).at("mensagem").as_string());
    // rfind from position 0 tests a prefix. The occurrence that follows differs from run to run
    // and cannot be compared whole.
    EXPECT_EQ(
        texto.rfind("ERRO - Modelo:0 Porta:  O banco de dados recusou a operação (ocorrência ", 0),
        0U)
        << texto;
    EXPECT_EQ(store.body.find("sistemaos"), std::string::npos) << store.body;
    const std::string logged = stopped_server_log();
    // The tail of the answer, from "(ocorr" on, must appear in the log line too: the occurrence
    // shown to the user is what leads to the full cause.
    EXPECT_NE(logged.find("\"sistemaos\" does not exist (ImprimirConferenciaMesa 12) " +
                          texto.substr(texto.find("(ocorr"))),
              std::string::npos)
        << logged;
}

// A printer that says it cannot print gets no ticket: each route answers its
// failure as for any printer fault, marks nothing, and the cause is named where
// that route records a failure (the check's answer, the kitchen's log line).
struct Recusa {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* nome;
    PrinterAnswers answers;
    // The exact wording expected both in the check's answer and in the kitchen's log lines.
    std::string causa;
};

class ImpressoraRecusa : public ImpressaoHttp, public ::testing::WithParamInterface<Recusa> {};

TEST_P(ImpressoraRecusa, NothingIsSentAndTheCauseIsNamed) {
    // The fixture's own capture stays silent, so a second one gives the status under test and both
    // printer settings are moved to it.
    PrinterCapture printer(GetParam().answers);
    both_printers_on(printer.port_text());
    const std::string& causa = GetParam().causa;

    EXPECT_EQ(get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"2"})");
    EXPECT_EQ(get("/api/pedido/imprimiritemcozinha/12/1").body, R"({"mensagem":"ERRO"})");
    const auto check = boost::json::parse(get("/api/pedido/imprimirconferenciamesa/12").body);
    EXPECT_EQ(check.at("mensagem").as_string(),
              "ERRO - Modelo:1 Porta: " + printer.port_text() + " " + causa);
    EXPECT_EQ(impresso(), "NN");
    // One job for each of the three calls above. A connection that carried status requests and no
    // ticket still counts as a job, so the empty ticket shows that nothing was printed.
    for (int i = 0; i < 3; ++i) {
        const auto job = printer.next_job();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status_requests, escpos::kStatusRequests);
        EXPECT_EQ(job->ticket, "");
    }
    // Two lines, one for each kitchen route. The check has already named the cause in its answer
    // and adds no line of this form.
    EXPECT_EQ(occurrences(stopped_server_log(),
                          "[EPosPrinterException] " + causa + " (a write answered its failure"),
              2U);
}

INSTANTIATE_TEST_SUITE_P(
    Status, ImpressoraRecusa,
    ::testing::Values(Recusa{"paper_end", PrinterAnswers::paper_end(), "Impressora sem papel"},
                      Recusa{"cover_open", PrinterAnswers::cover_open(),
                             "Tampa da impressora aberta"},
                      Recusa{"offline", PrinterAnswers::offline(), "Impressora fora de linha"},
                      Recusa{"error", PrinterAnswers::error(), "Impressora com erro"}),
    [](const auto& row) { return std::string(row.param.nome); });

TEST_F(ImpressaoHttp, OnlinePrinterIsAskedItsStatusBeforeTheTicketAndItsEndAfter) {
    PrinterCapture printer(PrinterAnswers::online());
    both_printers_on(printer.port_text());
    EXPECT_EQ(get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"1"})");
    const auto job = printer.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status_requests, escpos::kStatusRequests);
    // The status exchange is kept apart from the ticket, so the ticket proper starts with the
    // initialise command.
    EXPECT_TRUE(job->ticket.starts_with(escpos::kInit));
    EXPECT_NE(job->ticket.find("2 - PIZZA"), std::string::npos);
    EXPECT_EQ(job->process_id.size(), 4U);
    // The request for the end of printing follows the cut and carries this job's own
    // four-character id, which ties the printer's reply to this ticket.
    EXPECT_TRUE(
        job->ticket.ends_with(escpos::kCut + "\n" + escpos::process_id_request(job->process_id)));
    EXPECT_EQ(job->ticket.find("\x10\x04"), std::string::npos);  // no status request inside
    EXPECT_EQ(impresso(), "SS");
}

TEST_F(ImpressaoHttp, BadPathValuesAnswer400) {
    // A word, a letter and a fraction: a number that is only partly readable, such as 1.5, is
    // refused and not cut to 1.
    for (const char* path :
         {"/api/pedido/imprimirpedidocozinha/doze", "/api/pedido/imprimiritemcozinha/12/x",
          "/api/pedido/imprimirconferenciamesa/1.5"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 400);
    }
}

// Names and notes carry tags and printer commands (the drawer kick ESC p 0, the
// reset ESC @): every ticket and port prints them as text.
TEST_F(ImpressaoHttp, TextFromTheStorePrintsAsTextOnly) {
    // The length is given because the command ends in a zero byte, where a plain C string would
    // stop after two.
    const std::string cut("\x1d\x56\x00", 3);
    // The doubled backslashes reach PostgreSQL as escapes, and its E'' strings turn them into the
    // real control bytes. Tags and commands are spread over the name, note, waiter and add-on, so
    // each field is tried.
    PgCluster::instance().exec(
        db_,
        "update arqmesasitens set nompro = 'AGUA</corte_total><e>XX',"
        " obs = E'sem gelo\\x1bp0\\x1b@<c>', nomven = E'ANA\\r\\n</linha_dupla>' where id = 1;"
        "insert into arqmesasadicionais (id, codmesa, iditemmesa, nompro)"
        " values (1, 12, 1, E'LIMAO\\x07<n>')");
    ASSERT_EQ(get("/api/pedido/imprimiritemcozinha/12/1").body, R"({"mensagem":"SUCESSO"})");
    const auto job = capture_.next_job();
    ASSERT_TRUE(job);
    // The ticket's own cut. If the tag in the name were obeyed there would be a second.
    EXPECT_EQ(occurrences(job->ticket, cut), 1U);
    EXPECT_EQ(job->ticket.find("\x1bp"), std::string::npos);
    EXPECT_EQ(job->ticket.find("\x1b@"), std::string::npos);
    EXPECT_EQ(job->ticket.find('\x07'), std::string::npos);
    // The double rule is the ticket's own; the tag after the waiter's name must not draw another.
    EXPECT_EQ(occurrences(job->ticket, std::string(48, '=')), 1U);
    // Each control byte becomes "?", so ESC p0 ESC @ reads "?p0?@", while the CR LF after ANA
    // becomes a single space. The tags stay as typed.
    for (const char* text : {"2 - AGUA</corte_total><e>XX", "sem gelo?p0?@<c>", "LIMAO?<n>",
                             "ANA </linha_dupla>  19:05:00"}) {
        EXPECT_NE(job->ticket.find(text), std::string::npos) << text << "\n" << job->ticket;
    }

    // The picture of the same ticket: one cut, at its end, and no command it cannot show.
    const fs::path preview = fs::temp_directory_path() / ("dz-preview-" + db_ + ".html");
    PgCluster::instance().exec(
        db_, "update sistema set xportaimpcozinha = 'PREVIEW:" + preview.string() + "'");
    // The item route prints item 1 again although the first call succeeded: unlike the order
    // route, it does not pass over what was already sent.
    ASSERT_EQ(get("/api/pedido/imprimiritemcozinha/12/1").body, R"({"mensagem":"SUCESSO"})");
    std::ifstream in(preview, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(preview);
    EXPECT_EQ(occurrences(html, "corte</div>"), 1U) << html;
    EXPECT_EQ(html.find("unknown command"), std::string::npos) << html;
    // The brackets are escaped for HTML, so the browser shows the tags as part of the name.
    EXPECT_NE(html.find("AGUA&lt;/corte_total&gt;&lt;e&gt;XX"), std::string::npos) << html;

    // The table check (plain text on a file) cuts the name, never a command.
    ASSERT_EQ(get("/api/pedido/imprimirconferenciamesa/12").body, R"({"mensagem":"SUCESSO"})");
    std::ifstream check(check_file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(check)),
                            std::istreambuf_iterator<char>());
    // The name column holds 18 characters: "AGUA</corte_total>" fills it exactly and the remaining
    // "<e>XX" is dropped.
    EXPECT_NE(bytes.find("19:05 AGUA</corte_total>  2,00 "), std::string::npos) << bytes;
    // Seven line ends in a row, found once. As overlapping matches count, a run of eight would
    // give 2, so the tag in the name has added no feed.
    EXPECT_EQ(occurrences(bytes, " \n \n \n \n \n \n \n"), 1U);
}

}  // namespace
}  // namespace dz::test
