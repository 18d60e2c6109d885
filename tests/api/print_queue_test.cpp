// Cancellations and changes reaching the kitchen through the print queue, with
// the real executable, its store and local database, and the kitchen printer
// on a loopback capture port: each ticket printed once, after a printer that
// was off comes back, after a crash on either side of the store's commit, and
// under REIMPRESSÃO when an attempt broke mid-job.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"
#include "support/store_session.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

PgCluster& pg() { return PgCluster::instance(); }

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";

// Table 12: PIZZA (2, printed, with an add-on and a preference), SUCO (1, not printed).
class FilaImpressao : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        local_ = pg().blank_database();
        aim_kitchen_at(printer_.port_text());
        pg().exec(db_,
                  "insert into arqmesas (codmesa, databe, horabe, sitmesa, vrtotal) values"
                  " (12, '2024-03-05', '19:00:00', 'O', 20);"
                  "insert into arqmesasitens (id, idlan, codmesa, nompro, qtdpro, valbai, valtot,"
                  " sitlan, nomven, horite, impresso, obs) values"
                  " (1, 1, 12, 'PIZZA', 2, 7.5, 15, 'V', 'ANA', '19:05:00', 'S', 'sem cebola'),"
                  " (2, 2, 12, 'SUCO', 1, 5, 5, 'V', 'ANA', '19:06:00', 'N', '');"
                  "insert into arqmesasadicionais (id, codmesa, iditemmesa, idadicionalitem,"
                  " nompro, valor) values (7, 12, 1, 3, 'BORDA', 2.5);"
                  "insert into arqmesaspreferencias (id, codmesa, iditemmesa, idpreferenciaitem,"
                  " descricao) values (8, 12, 1, 5, 'BEM PASSADA')");
    }

    void aim_kitchen_at(const std::string& port) {
        pg().exec(db_,
                  "delete from sistema; insert into sistema (xidmodeloimpcozinha,"
                  " xportaimpcozinha) values (1, '" +
                      port + "')");
    }

    // A server on the test's store and local database; stopped with the fixture.
    struct Instance {
        std::uint16_t port = free_port();
        ServerProcess process;
        HttpResponse request(std::string_view method, std::string_view target,
                             std::string_view body = {}) {
            HeaderList headers = test_user_authorization();
            if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
            return HttpClient(port).request(method, target, headers, body);
        }
    };
    // On the test's local database, or without one (an empty name).
    Instance& start(const std::optional<std::string>& local = std::nullopt,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto& instance = *instances_.emplace_back(std::make_unique<Instance>());
        for (const auto& [name, value] : env) instance.process.set_env(name, value);
        IniValues values = cluster_settings(db_, instance.port);
        values.database_dbtirvel = local.value_or(local_);
        EXPECT_TRUE(instance.process.start_listening(values, instance.port))
            << instance.process.transcript();
        return instance;
    }

    std::string journal(std::string_view sql) { return pg().value(local_, sql, "postgres"); }
    // Waits for the journal's query to answer `expected`.
    bool journal_reaches(std::string_view sql, std::string_view expected,
                         std::chrono::seconds deadline = 20s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (journal(sql) == expected) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string db_;
    std::string local_;
    PrinterCapture printer_;
    std::vector<std::unique_ptr<Instance>> instances_;
};

struct Mudanca {
    const char* nome;
    const char* method;
    const char* target;
    const char* body;
    const char* header;  // nullptr: no ticket (an unprinted item)
    const char* quantidades;
    const char* gone;  // what the ticket no longer holds, "" for nothing
};

class MudancaNaCozinha : public FilaImpressao, public ::testing::WithParamInterface<Mudanca> {};

TEST_P(MudancaNaCozinha, PrintsItsTicketOnceOrNoneForAnUnprintedItem) {
    const Mudanca& m = GetParam();
    Instance& server = start();
    EXPECT_EQ(server.request(m.method, m.target, m.body).body, kSucesso);
    if (m.header == nullptr) {
        EXPECT_FALSE(printer_.next_job(3s));
        EXPECT_EQ(journal("select count(*) from dazavud.print_job"), "0");
        return;
    }
    const auto job = printer_.next_job(10s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find(m.header), std::string::npos) << job->ticket;
    EXPECT_NE(job->ticket.find(m.quantidades), std::string::npos) << job->ticket;
    EXPECT_NE(job->ticket.find("PIZZA"), std::string::npos);
    EXPECT_NE(job->ticket.find("Gar\x87om: ANA"), std::string::npos);  // code page 850
    if (*m.gone != '\0') {
        EXPECT_EQ(job->ticket.find(m.gone), std::string::npos) << job->ticket;
    }
    EXPECT_TRUE(
        journal_reaches("select string_agg(state || ' ' || outcome, ',')"
                        " from dazavud.print_job",
                        "done sent"));
    EXPECT_FALSE(printer_.next_job(2s));
}

INSTANTIATE_TEST_SUITE_P(
    Item, MudancaNaCozinha,
    ::testing::Values(
        Mudanca{"cancel", "GET", "/api/pedido/excluiritem/12/1", "", "CANCELADO MESA 12",
                "Qtd.: 2 -> 0", ""},
        Mudanca{"change", "POST", "/api/pedido/editaritem",
                R"({"idlan":1,"codmesa":12,"qtdpro":3,"valtot":22.5,"obs":"sem cebola"})",
                "ALTERADO MESA 12", "Qtd.: 2 -> 3", ""},
        Mudanca{"addon_removed", "GET", "/api/pedido/excluiradicionalitemmesa/1/7/2.5/12", "",
                "ALTERADO MESA 12", "Qtd.: 2 -> 2", "BORDA"},
        Mudanca{"preference_removed", "GET", "/api/pedido/excluirpreferenciaitemmesa/1/5", "",
                "ALTERADO MESA 12", "Qtd.: 2 -> 2", "BEM PASSADA"},
        Mudanca{"unprinted_item", "GET", "/api/pedido/excluiritem/12/2", "", nullptr, "", ""}),
    [](const auto& row) { return std::string(row.param.nome); });

// The printer off: the write answers at once, the ticket waits (said once on
// the console and in the metrics when it has waited too long) and prints once
// when the printer is back.
TEST_F(FilaImpressao, PrinterOffDuringACancellationPrintsItOnceWhenItComesBack) {
    PrinterCapture off(PrinterCapture::Mode::refuse);
    aim_kitchen_at(off.port_text());
    Instance& server = start(std::nullopt, {{"DAZAVUD_PRINT_WAIT_WARN_S", "1"}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the answer never waits for the printer
    EXPECT_TRUE(
        journal_reaches("select state || ' ' || outcome || ' ' || (attempts > 0)"
                        " from dazavud.print_job",
                        "queued failed true"));
    const std::string port = "port=\"" + off.port_text() + "\"";
    std::string page = HttpClient(server.port).request("GET", "/metrics").body;
    EXPECT_NE(page.find("\ndazavud_print_queue_length 1\n"), std::string::npos) << page;
    EXPECT_NE(
        page.find("\ndazavud_printer_last_status{" + port + ",status=\"Connection refused\"} 1\n"),
        std::string::npos)
        << page;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (HttpClient(server.port)
                   .request("GET", "/metrics")
                   .body.find("\ndazavud_print_queue_waiting_too_long 1\n") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    EXPECT_LT(std::chrono::steady_clock::now(), end) << "no job counted as waiting too long";
    std::this_thread::sleep_for(1500ms);  // a few more of the worker's looks: still said once
    const std::string console = server.process.transcript();
    const auto said = console.find("(cancelado, table 12, " + off.port_text() + ") has waited");
    EXPECT_NE(said, std::string::npos) << console;
    EXPECT_EQ(console.find(" has waited", console.find(" has waited") + 1), std::string::npos)
        << console;

    off.become(PrinterCapture::Mode::capture);
    const auto job = off.next_job(30s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_EQ(job->ticket.find("REIMPRESS"), std::string::npos);
    EXPECT_TRUE(
        journal_reaches("select state || ' ' || outcome from dazavud.print_job", "done sent"));
    EXPECT_FALSE(off.next_job(3s));
    page = HttpClient(server.port).request("GET", "/metrics").body;
    EXPECT_NE(page.find("\ndazavud_print_queue_length 0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\ndazavud_print_journal_jobs{kind=\"cancelado\"," + port +
                        ",outcome=\"sent\"} 1\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("\ndazavud_printer_last_status{" + port + ",status=\"ok\"} 1\n"),
              std::string::npos);
}

TEST_F(FilaImpressao, WithoutALocalDatabaseTheTicketPrintsOnceAfterTheWrite) {
    Instance& server = start("");
    EXPECT_EQ(server.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    const auto job = printer_.next_job(10s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_FALSE(printer_.next_job(2s));
    EXPECT_EQ(server.process.stop(), 0);
    const std::string logged = server.process.log();
    EXPECT_NE(logged.find("No local database: a cancelado ticket of table 12 is printed once"),
              std::string::npos)
        << logged;
}

// A port text that names no port is no printer that is down: no later try
// prints the job, so it fails once, with its cause, and leaves the queue.
TEST_F(FilaImpressao, AJobWhosePortNamesNoPortFailsOnceWithoutRetries) {
    aim_kitchen_at("BTH:00:11:22");
    Instance& server = start();
    EXPECT_EQ(server.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    EXPECT_TRUE(
        journal_reaches("select state || ' ' || outcome || ' ' || attempts || ' ' || cause ||"
                        " ' ' || (next_attempt_at is null) from dazavud.print_job",
                        "done failed 1 Porta n\xC3\xA3o definida true"));
    std::this_thread::sleep_for(2500ms);  // past the first retry's wait
    EXPECT_EQ(journal("select attempts from dazavud.print_job"), "1");
}

TEST_F(FilaImpressao, JobCutMidSendPrintsAgainUnderReimpressao) {
    PrinterCapture cutting(PrinterCapture::Mode::close_mid_job, PrinterAnswers::online());
    aim_kitchen_at(cutting.port_text());
    Instance& server = start();
    EXPECT_EQ(server.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    const auto cut = cutting.next_job(10s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->ticket.find("REIMPRESS"), std::string::npos);
    EXPECT_TRUE(journal_reaches("select outcome || ' ' || reprint from dazavud.print_job",
                                "in_doubt true"));
    cutting.become(PrinterCapture::Mode::capture, PrinterAnswers::online());
    // Attempts cut before the printer was mended come first.
    auto again = cutting.next_job(30s);
    while (again && !again->closed_by_client) again = cutting.next_job(30s);
    ASSERT_TRUE(again);
    const auto first = again->ticket.find("REIMPRESS\xC7O");  // code page 850
    ASSERT_NE(first, std::string::npos) << again->ticket;
    EXPECT_LT(first, again->ticket.find("CANCELADO MESA 12"));
    EXPECT_TRUE(
        journal_reaches("select state || ' ' || outcome from dazavud.print_job", "done confirmed"));
}

TEST_F(FilaImpressao, KilledAfterTheStoreCommitPrintsAfterRestartOnceThePrinterIsUp) {
    PrinterCapture off(PrinterCapture::Mode::refuse);
    aim_kitchen_at(off.port_text());
    Instance& first = start();
    EXPECT_EQ(first.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    EXPECT_TRUE(journal_reaches("select state from dazavud.print_job", "queued"));
    first.process.kill_now();
    Instance& second = start();
    off.become(PrinterCapture::Mode::capture);
    const auto job = off.next_job(30s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_TRUE(journal_reaches("select state from dazavud.print_job", "done"));
    EXPECT_FALSE(off.next_job(3s));
    EXPECT_EQ(second.process.stop(), 0);
}

TEST_F(FilaImpressao, KilledBeforeTheStoreCommitPrintsNothingAfterRestart) {
    Instance& first = start();
    // The cancellation's total update waits behind this lock, after its ticket was held.
    StoreSession lock(db_);
    lock.exec("begin; lock table arqmesas in share mode");
    std::thread cancel([&] {
        try {
            (void)first.request("GET", "/api/pedido/excluiritem/12/1");
        } catch (const std::exception&) {
            // killed before it answered, as meant
        }
    });
    EXPECT_TRUE(journal_reaches("select state from dazavud.print_job", "pending"));
    first.process.kill_now();
    cancel.join();
    lock.exec("rollback");
    start();
    EXPECT_TRUE(journal_reaches("select state from dazavud.print_job", "dropped"));
    EXPECT_FALSE(printer_.next_job(2s));
    EXPECT_EQ(pg().value(db_, "select sitlan from arqmesasitens where id = 1"), "V");
}

// A local store that hangs (a lock nobody releases) costs a write at most its
// bound there: the write answers, and its ticket prints once, unqueued.
TEST_F(FilaImpressao, ALocalStoreThatHangsCostsTheWriteItsBoundAndTheTicketPrintsOnce) {
    Instance& server = start();
    StoreSession hang(local_, "postgres");
    hang.exec("begin; lock table dazavud.print_job in access exclusive mode");
    EXPECT_EQ(server.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    const auto job = printer_.next_job(10s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find("CANCELADO MESA 12"), std::string::npos);
    hang.exec("rollback");
    // Nothing is left to print: no job pending or queued, only (once the lock
    // is gone, if the local store was back by then) the journal's record of
    // the print itself.
    EXPECT_EQ(journal("select count(*) from dazavud.print_job where state <> 'done'"), "0");
    EXPECT_FALSE(printer_.next_job(3s));
    EXPECT_EQ(journal("select count(*) from dazavud.print_job where state <> 'done'"), "0");
    EXPECT_EQ(server.process.stop(), 0);
    const std::string logged = server.process.log();
    EXPECT_NE(logged.find("ticket of table 12 is printed once after the write, unqueued"),
              std::string::npos)
        << logged;
}

TEST_F(FilaImpressao, TwoInstancesSharingTheLocalStorePrintEachJobOnce) {
    PrinterCapture off(PrinterCapture::Mode::refuse);
    aim_kitchen_at(off.port_text());
    Instance& a = start();
    Instance& b = start();
    pg().exec(db_, "update arqmesasitens set impresso = 'S' where id = 2");
    EXPECT_EQ(a.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    EXPECT_EQ(b.request("POST", "/api/pedido/editaritem",
                        R"({"idlan":2,"codmesa":12,"qtdpro":2,"valtot":10,"obs":""})")
                  .body,
              kSucesso);
    EXPECT_EQ(a.request("GET", "/api/pedido/excluiritem/12/2").body, kSucesso);
    EXPECT_TRUE(
        journal_reaches("select count(*) from dazavud.print_job where state = 'queued'", "3"));
    off.become(PrinterCapture::Mode::capture);
    std::vector<std::string> tickets;
    while (const auto job = off.next_job(tickets.size() < 3 ? 30s : 3s))
        tickets.push_back(job->ticket);
    ASSERT_EQ(tickets.size(), 3U);
    // In the order they were queued, one port at a time.
    EXPECT_NE(tickets[0].find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_NE(tickets[0].find("PIZZA"), std::string::npos);
    EXPECT_NE(tickets[1].find("ALTERADO MESA 12"), std::string::npos);
    EXPECT_NE(tickets[1].find("Qtd.: 1 -> 2"), std::string::npos);
    EXPECT_NE(tickets[2].find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_NE(tickets[2].find("SUCO"), std::string::npos);
    EXPECT_TRUE(
        journal_reaches("select count(*) from dazavud.print_job where state = 'done'", "3"));
}

// Servers of other back offices may share the local database: a server
// prints its own store's jobs, never another's (its table, items and store
// transaction mean nothing here), even on the same printer.
TEST_F(FilaImpressao, AServerPrintsOnlyItsOwnStoresJobs) {
    Instance& server = start();
    pg().value(local_,
               "insert into dazavud.print_job (kind, codmesa, model, port, state, payload,"
               " instance, store) values ('cancelado', 12, 1, '" +
                   printer_.port_text() +
                   "', 'queued', convert_to('OUTRA LOJA', 'UTF8'), 'elsewhere:1', 'outra/loja')"
                   " returning id",
               "postgres");
    EXPECT_EQ(server.request("GET", "/api/pedido/excluiritem/12/1").body, kSucesso);
    const auto job = printer_.next_job(10s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->ticket.find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_EQ(job->ticket.find("OUTRA LOJA"), std::string::npos);
    EXPECT_FALSE(printer_.next_job(3s));
    EXPECT_EQ(journal("select state from dazavud.print_job where store = 'outra/loja'"), "queued");
}

// The change and cancellation tickets as the kitchen sees them, on the PREVIEW
// port, then in headless Chromium: the pictures land in the build folder (or
// in DAZAVUD_SCREENSHOT_DIR) as ticket-alterado.png and ticket-cancelado.png.
TEST_F(FilaImpressao, TicketsPictureInChromium) {
    namespace fs = std::filesystem;
    const char* dir = std::getenv("DAZAVUD_SCREENSHOT_DIR");
    const fs::path shots = fs::absolute(dir != nullptr && *dir != '\0' ? dir : "screenshots");
    fs::create_directories(shots);
    const fs::path pages = fs::temp_directory_path() / ("dz-ticket-" + db_);
    fs::create_directories(pages);
    Instance& server = start();
    const auto picture = [&](const std::string& kind, std::string_view method,
                             std::string_view target, std::string_view body) {
        const fs::path page = pages / ("ticket-" + kind + ".html");
        const fs::path shot = shots / ("ticket-" + kind + ".png");
        fs::remove(shot);
        aim_kitchen_at("PREVIEW:" + page.string());
        EXPECT_EQ(server.request(method, target, body).body, kSucesso);
        EXPECT_TRUE(
            journal_reaches("select count(*) from dazavud.print_job where state <> 'done'", "0"));
        std::ifstream html(page);
        const std::string text{std::istreambuf_iterator<char>(html),
                               std::istreambuf_iterator<char>()};
        EXPECT_NE(text.find(kind == "cancelado" ? "CANCELADO MESA 12" : "ALTERADO MESA 12"),
                  std::string::npos)
            << text;
        std::vector<std::string> args = {"chromium",
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--hide-scrollbars",
                                         "--user-data-dir=" + (pages / "profile").string(),
                                         "--window-size=500,410",
                                         "--screenshot=" + shot.string(),
                                         "file://" + page.string()};
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");  // root only
        EXPECT_EQ(run(args), 0) << "chromium could not take " << shot;
        EXPECT_TRUE(fs::exists(shot)) << shot;
    };
    picture("alterado", "POST", "/api/pedido/editaritem",
            R"({"idlan":1,"codmesa":12,"qtdpro":3,"valtot":22.5,"obs":"sem cebola"})");
    picture("cancelado", "GET", "/api/pedido/excluiritem/12/1", "");
    fs::remove_all(pages);
}

}  // namespace
}  // namespace dz::test
