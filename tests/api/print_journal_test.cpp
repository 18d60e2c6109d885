// The print journal through the real executable: each kind of ticket is
// recorded in the local database with its printer and outcome, and the
// console's "tickets <table>" shows it.

#include "services/print_journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"
#include "support/store_seed.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// Requests one print route per case against a real server process and checks the same job from
// four sides: the HTTP answer, the bytes the printer capture received, the row in the local
// database and the console's listing. The cases are a table of parameters run through a single
// test body. The capture and both databases have to exist before the server starts, because their
// port and names go into the store's rows and the server's settings. The journal row read back
// after the print then supplies the size, digest and cause that the later checks rely on.
PgCluster& pg() { return PgCluster::instance(); }

// One case: the request to make, how the capture behaves, and what the journal, the printer and
// the caller should then hold. The null pointers in cause and header choose a looser check or skip
// one, so they differ from an empty string.
struct Caso {
    const char* nome;
    const char* rota;
    PrinterCapture::Mode mode;
    PrinterAnswers answers;
    const char* kind;
    const char* outcome;
    const char* cause;   // "" for none, nullptr: the system's text
    const char* header;  // the ticket's first line; nullptr: no whole ticket reaches the printer
    const char* answer;  // the start of what the device gets, as before the journal
};

class PrintJournal : public ::testing::TestWithParam<Caso> {};

TEST_P(PrintJournal, EachJobIsRecordedWithItsOutcomeAndShownOnTheConsole) {
    const Caso& c = GetParam();
    // Built first because its port text is written into the store below and expected again in the
    // journal row.
    PrinterCapture printer(c.mode, c.answers);
    const std::string db = pg().fresh_database();
    const std::string local = pg().blank_database();
    pg().exec(db,
              printers_sql(printer.port_text(), 1, printer.port_text()) + table_12_sql("C", "S"));
    const std::uint16_t port = free_port();
    IniValues values = cluster_settings(db, port);
    // The journal is queried in this same database further down, apart from the store's own.
    values.database_dbtirvel = local;
    ServerProcess server;
    ASSERT_TRUE(server.start_listening(values, port)) << server.transcript();

    const auto r = HttpClient(port).request("GET", c.rota, test_user_authorization());
    // A failed or doubtful print is still a 200; only the body tells them apart.
    EXPECT_EQ(r.status, 200);
    // Matches a prefix only, since the paper-end message continues with a port that changes from
    // run to run.
    EXPECT_EQ(r.body.rfind(c.answer, 0), 0U) << r.body;
    const auto job = printer.next_job();
    ASSERT_TRUE(job);

    // The order of the columns matters: the checks below address them by position, 0 for kind up
    // to 11 for the printed_at test.
    const auto rows = pg().rows(local,
                                "select kind, codmesa, port, printer, model, outcome,"
                                " coalesce(cause, ''), attempts, state, digest, size,"
                                " printed_at is not null from dazavud.print_journal",
                                "postgres");
    // Stops here on any other count, as everything after it reads rows[0].
    ASSERT_EQ(rows.size(), 1U);
    const std::string outcome = c.outcome;
    const bool printed = outcome == "sent" || outcome == "confirmed";
    // Covers columns 0 to 8; digest, size and printed_at depend on the case and are checked
    // separately.
    const std::vector<std::optional<std::string>> expected{c.kind,
                                                           "12",
                                                           printer.port_text(),
                                                           "ppEscPosEpson",
                                                           "1",
                                                           c.outcome,
                                                           c.cause != nullptr ? c.cause : "",
                                                           "1",
                                                           "done"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Column 6 is the cause. When the system words it, the test only asks that it isn't empty.
        if (i == 6 && c.cause == nullptr) {
            EXPECT_NE(rows[0][i], "") << "the system's text";
        } else {
            EXPECT_EQ(rows[0][i], expected[i]) << i;
        }
    }
    // PostgreSQL gives booleans as the text t or f. An in_doubt job counts as not printed, like a
    // failed one.
    EXPECT_EQ(rows[0][11], printed ? "t" : "f");
    if (outcome == "failed") {
        // With the paper out, a job is still captured, but no ticket bytes came with it. The job
        // cut midway takes neither branch, having no whole ticket to compare.
        EXPECT_EQ(job->ticket, "");
    } else if (c.header != nullptr) {
        EXPECT_NE(job->ticket.find(c.header), std::string::npos) << job->ticket;
        // What left is the job recorded, with the process-ID request (if asked) after it.
        const std::string bytes = job->ticket.substr(0, std::stoul(rows[0][10].value_or("0")));
        // Hashing only the first size bytes keeps the trailing request out of the digest.
        EXPECT_EQ(rows[0][9], services::journal::digest(bytes));
    }

    server.send_line("tickets 12");
    EXPECT_TRUE(server.wait_for_output("#> Table 12, last 1 print jobs:")) << server.transcript();
    EXPECT_TRUE(server.wait_for_output(std::string(c.kind))) << server.transcript();
    EXPECT_TRUE(server.wait_for_output(outcome + " ")) << server.transcript();
    // The cause is looked for right before the line break.
    EXPECT_TRUE(server.wait_for_output(rows[0][6].value_or("?") + "\n")) << server.transcript();
    server.send_line("tickets 13");
    EXPECT_TRUE(server.wait_for_output("#> No print job of table 13 in the journal."))
        << server.transcript();
    EXPECT_EQ(server.stop(), 0);
}

// The first field of each case becomes the test's name suffix, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PrintJournal,
    ::testing::Values(Caso{"kitchen_sent", "/api/pedido/imprimirpedidocozinha/12",
                           PrinterCapture::Mode::capture, PrinterAnswers::silent(), "cozinha",
                           "sent", "", "PEDIDO MESA 12", R"({"result":"1"})"},
                      Caso{"item_confirmed", "/api/pedido/imprimiritemcozinha/12/1",
                           PrinterCapture::Mode::capture, PrinterAnswers::online(), "item",
                           "confirmed", "", "PEDIDO MESA 12", R"({"mensagem":"SUCESSO"})"},
                      Caso{"cancelled_item", "/api/pedido/imprimiritemcozinha/12/2",
                           PrinterCapture::Mode::capture, PrinterAnswers::silent(), "cancelado",
                           "sent", "", "CANCELADO MESA 12", R"({"mensagem":"SUCESSO"})"},
                      Caso{"check_paper_end", "/api/pedido/imprimirconferenciamesa/12",
                           PrinterCapture::Mode::capture, PrinterAnswers::paper_end(),
                           "conferencia", "failed", "Impressora sem papel", nullptr,
                           R"({"mensagem":"ERRO - Modelo:1 Porta: TCP:127.0.0.1:)"},
                      Caso{"kitchen_cut_mid_job", "/api/pedido/imprimirpedidocozinha/12",
                           PrinterCapture::Mode::close_mid_job, PrinterAnswers::online(), "cozinha",
                           "in_doubt", nullptr, nullptr, R"({"result":"2"})"}),
    [](const auto& row) { return std::string(row.param.nome); });

}  // namespace
}  // namespace dz::test
