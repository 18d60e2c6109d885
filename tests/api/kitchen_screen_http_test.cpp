// The kitchen screen through the real executable: a station with a screen
// and no printer gets no paper while its screen reads and paper once it goes
// quiet; bumping, recalling and striking change what the screen reads; a
// cancelled item shows flagged; a rolled-back send shows nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "support/event_stream.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// Handed to the server through its environment and sent back as Basic credentials when SetUp
// stores the stations, so both uses must share this one value.
constexpr std::string_view kAdminPassword = "adm-Cozinha#31";

PgCluster& pg() { return PgCluster::instance(); }

bool has(const std::string& text, std::string_view fragment) {
    return text.find(fragment) != std::string::npos;
}

// Two stations share table 12: Grelha has a screen and no printer, Bar prints on `bar_`, and
// `kitchen_` is sistema's printer, which takes over when a screen cannot. A send marks the items
// in the store's database and records the screen's ticket in the local one, where screen() finds
// it. Reading the screen is also what keeps it alive, so a test that expects a ticket there must
// read it shortly before sending.
class CozinhaTela : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        // Table 12: a burger with an add-on, a preference and a note (group
        // 0001, the grill: a screen, no printer) and a juice (0002, the bar's printer).
        pg().exec(db_,
                  "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
                      kitchen_.port_text() +
                      "');"
                      "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
                      " (12, '2024-03-05', '19:00:00', 'O');"
                      "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro,"
                      " valbai, valtot, sitlan, nomven, horite, impresso, obs) values"
                      " (1, 1, 12, '0001', 'X-BURGUER', 2, 28, 56, 'V', 'ANA', '19:05:00', 'N',"
                      " 'BEM PASSADO'),"
                      " (2, 2, 12, '0002', 'SUCO DE LARANJA', 1, 9, 9, 'V', 'ANA', '19:06:00',"
                      " 'N', '');"
                      "insert into arqmesasadicionais (id, codmesa, iditemmesa, nompro)"
                      " values (1, 12, 1, 'BACON');"
                      "insert into arqmesaspreferencias (codmesa, iditemmesa, descricao)"
                      " values (12, 1, 'SEM CEBOLA')");
        // The screen counts as quiet after 2 seconds, short enough for a test to wait out.
        server_.emplace(db_, std::map<std::string, std::string>{
                                 {"DAZAVUD_ADMIN_PASSWORD", std::string(kAdminPassword)},
                                 {"DAZAVUD_SCREEN_TIMEOUT_S", "2"}});
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
        // The stations are set through the admin route, so the server must already be listening.
        // The routes send group 0001 to Grelha and 0002 to Bar; Grelha gets no port, which leaves
        // it with its screen alone.
        const HttpResponse r =
            HttpClient(server_->port())
                .request("PUT", "/admin/api/estacoes",
                         {{"Authorization", basic_authorization("admin", kAdminPassword)},
                          {"Content-Type", "application/json"}},
                         R"({"estacoes":[{"nome":"Grelha","tela":true},{"nome":"Bar","modelo":1,)"
                         R"("porta":")" +
                             bar_.port_text() +
                             R"("}],"rotas":[{"codgru":"0001","estacao":"Grelha"},)"
                             R"({"codgru":"0002","estacao":"Bar"}]})");
        // Without the stations the tests would fail later for unclear reasons, so the test stops
        // here and shows the answer.
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // Sends what table 12 still has unmarked. The answer's "1" means sent and "2" that the send
    // failed.
    std::string send() { return server_->get("/api/pedido/imprimirpedidocozinha/12").body; }
    // More than a look: each read tells the server that Grelha's screen is in use and restarts its
    // time-out.
    HttpResponse screen() { return server_->get("/api/cozinha/tela/Grelha"); }
    HttpResponse post(std::string_view route, const std::string& body) {
        return server_->request("POST", "/api/cozinha/" + std::string(route),
                                {{"Content-Type", "application/json"}}, body);
    }
    // One mark per item in id order, so "SS" says that both were sent, on paper or on a screen.
    std::string impresso() {
        return pg().value(db_, "select string_agg(impresso, '' order by id) from arqmesasitens");
    }
    // The id of the one ticket the local database holds for this store.
    std::string ticket_id() {
        // The local database is shared by the stores of other tests, so the row is picked by the
        // store's ending, a slash and this test's database name. Without a ticket the result is
        // empty, which the tests of failed sends rely on.
        return pg().value(PgCluster::local_database(),
                          "select id from dazavud.kitchen_ticket where store like '%/" + db_ + "'",
                          "postgres");
    }

    PrinterCapture kitchen_;
    PrinterCapture bar_;
    std::string db_;
    std::optional<StoreServer> server_;
};

TEST_F(CozinhaTela, AScreenAloneGetsNoPaperWhileItReadsAndPaperOnceItGoesQuiet) {
    const HttpResponse stations = server_->get("/api/cozinha/estacoes");
    EXPECT_EQ(stations.status, 200);
    // Bar is not listed, since only stations with a screen belong here.
    EXPECT_EQ(stations.body, R"({"estacoes":[{"nome":"Grelha","impressora":false}]})");
    // This first read is needed: it makes the screen count as in use before the send below.
    const HttpResponse empty = screen();
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_TRUE(has(empty.body, R"("abertos":[])")) << empty.body;
    EXPECT_TRUE(has(empty.body, R"("ambar":8,"vermelho":15)")) << empty.body;

    EXPECT_EQ(send(), R"({"result":"1"})");
    const auto juice = bar_.next_job();
    ASSERT_TRUE(juice);
    EXPECT_TRUE(has(juice->ticket, "SUCO DE LARANJA"));
    // Absence can only be shown by waiting, so this takes the full half second whenever the test
    // passes.
    EXPECT_FALSE(kitchen_.next_job(500ms)) << "the screen's ticket went on paper";
    // The burger is marked as sent though it never went on paper: being shown on a screen is
    // enough.
    EXPECT_EQ(impresso(), "SS");
    const std::string shown = screen().body;
    EXPECT_TRUE(has(shown, R"("codmesa":12,"garcom":"ANA")")) << shown;
    // The add-on, preference and note come from three different places in the store and must all
    // arrive with the burger.
    for (std::string_view fragment :
         {R"("nompro":"X-BURGUER")", R"("qtdpro":2)", R"("adicionais":["BACON"])",
          R"("preferencias":["SEM CEBOLA"])", R"("obs":"BEM PASSADO")", R"("riscado":false)",
          R"("aviso":null)", R"("minutos":0)"})
        EXPECT_TRUE(has(shown, fragment)) << fragment << " " << shown;
    EXPECT_FALSE(has(shown, "SUCO")) << shown;
    // The day's count adds up quantities, not lines: one line of two burgers gives 2.
    EXPECT_TRUE(has(shown, R"("dia":[{"nompro":"X-BURGUER","qtd":2}])")) << shown;

    // The screen quiet past its time-out: the next burger prints on sistema's
    // printer under the line that says whose it was, and is not on the screen.
    std::this_thread::sleep_for(2500ms);
    // Items 1 and 2 are already marked S, so the next send carries this one alone.
    pg().exec(db_,
              "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro, valbai,"
              " valtot, sitlan, nomven, horite, impresso) values"
              " (3, 3, 12, '0001', 'X-SALADA', 1, 25, 25, 'V', 'ANA', '19:09:00', 'N')");
    EXPECT_EQ(send(), R"({"result":"1"})");
    const auto paper = kitchen_.next_job();
    ASSERT_TRUE(paper);
    // The reserve line names the station the ticket was meant for, so the kitchen can tell why it
    // came out on this printer.
    EXPECT_TRUE(has(paper->ticket, "RESERVA - era: Grelha")) << paper->ticket;
    EXPECT_TRUE(has(paper->ticket, "X-SALADA"));
    EXPECT_EQ(impresso(), "SSS");
    // The read wakes the screen again, but a ticket that went on paper is not brought back to it.
    EXPECT_FALSE(has(screen().body, "X-SALADA"));
}

TEST_F(CozinhaTela, AnItemPrintedAloneGoesToItsStationsScreenOrPrinter) {
    // Puts the screen in use. Without this read the burger would go to the reserve printer.
    ASSERT_EQ(screen().status, 200);
    EXPECT_EQ(server_->get("/api/pedido/imprimiritemcozinha/12/1").body,
              R"({"mensagem":"SUCESSO"})");
    // The one-item route follows the same stations as the full send: the burger goes to the screen
    // and, below, the juice to the bar's printer.
    EXPECT_FALSE(kitchen_.next_job(500ms)) << "the screen's item went on paper";
    const std::string shown = screen().body;
    EXPECT_TRUE(has(shown, R"("abertos":[{"id":)")) << shown;
    for (std::string_view fragment :
         {R"("nompro":"X-BURGUER")", R"("qtdpro":2)", R"("adicionais":["BACON"])"})
        EXPECT_TRUE(has(shown, fragment)) << fragment << " " << shown;

    EXPECT_EQ(server_->get("/api/pedido/imprimiritemcozinha/12/2").body,
              R"({"mensagem":"SUCESSO"})");
    const auto juice = bar_.next_job();
    ASSERT_TRUE(juice);
    EXPECT_TRUE(has(juice->ticket, "SUCO DE LARANJA"));
    EXPECT_FALSE(has(screen().body, "SUCO")) << "the bar has no screen";
    // Each item was sent by its own call, and both ways of delivering it leave the same mark.
    EXPECT_EQ(impresso(), "SS");
}

TEST_F(CozinhaTela, BumpRecallAndStrikeChangeTheScreenAndACancelledItemShowsFlagged) {
    ASSERT_EQ(screen().status, 200);
    // Opened before the send, so that the ticket's first event is not missed.
    const auto events = listening_stream(server_->port(), {}, true);
    // Filled in after the send, when the ticket exists. The lambda below captures it by reference
    // and so sees the later value.
    std::string id;
    // Each change of the ticket is announced to the screens' streams as it is made.
    const auto announced = [&](std::string_view estado) {
        // Takes one event per call, so the calls must follow the changes in the order they are
        // made. A fatal failure here leaves the lambda only; the test goes on.
        const auto e = events->next_of("ticket", 5s);
        ASSERT_TRUE(e) << "no ticket event for " << estado;
        EXPECT_EQ(e->data, R"({"estacao":"Grelha","id":)" + id + R"(,"codmesa":12,"estado":")" +
                               std::string(estado) + "\"}");
    };
    EXPECT_EQ(send(), R"({"result":"1"})");
    id = ticket_id();
    ASSERT_FALSE(id.empty());
    announced("novo");

    EXPECT_EQ(post("riscar", R"({"id":)" + id + R"(,"item":1})").status, 200);
    announced("riscado");
    EXPECT_TRUE(has(screen().body, R"("riscado":true)"));
    // A bump moves the ticket from "abertos" to "prontos" and does not delete it, which is what
    // lets the recall below bring it back under the same id.
    EXPECT_EQ(post("pronto", R"({"id":)" + id + "}").status, 200);
    announced("pronto");
    std::string shown = screen().body;
    EXPECT_TRUE(has(shown, R"("abertos":[])")) << shown;
    EXPECT_TRUE(has(shown, R"("prontos":[{"id":)" + id)) << shown;
    EXPECT_EQ(post("voltar", R"({"id":)" + id + "}").status, 200);
    announced("voltou");
    shown = screen().body;
    EXPECT_TRUE(has(shown, R"("abertos":[{"id":)" + id)) << shown;
    EXPECT_TRUE(has(shown, R"("prontos":[])")) << shown;
    // The same request as the first strike, now with the opposite effect: striking is a toggle.
    // That it ends at false also shows that the first strike outlived the bump and the recall,
    // while the event says "riscado" both ways.
    EXPECT_EQ(post("riscar", R"({"id":)" + id + R"(,"item":1})").status, 200);
    announced("riscado");
    EXPECT_TRUE(has(screen().body, R"("riscado":false)"));

    // The waiter makes it three burgers: the screen's ticket says so.
    EXPECT_EQ(
        server_
            ->request("POST", "/api/pedido/editaritem", {{"Content-Type", "application/json"}},
                      R"({"idlan":1,"codmesa":12,"qtdpro":3,"valtot":84,"obs":"MAL PASSADO"})")
            .body,
        R"({"mensagem":"SUCESSO"})");
    // The edit goes through the waiter's route and still reaches the ticket already on the screen,
    // under the same id.
    announced("alterado");
    shown = screen().body;
    // The old quantity stays beside the new one, 2 before and 3 now, so the cook sees what
    // changed. The add-on is not lost with the edit.
    for (std::string_view fragment : {R"("aviso":"alterado")", R"("antes":2)", R"("qtdpro":3)",
                                      R"("obs":"MAL PASSADO")", R"("adicionais":["BACON"])"})
        EXPECT_TRUE(has(shown, fragment)) << fragment << " " << shown;

    // The waiter cancels the burger: flagged on its open ticket, out of the day's count.
    EXPECT_EQ(server_->get("/api/pedido/excluiritem/12/1").body, R"({"mensagem":"SUCESSO"})");
    // The ticket stays open with its item flagged, since the cook may already be making it.
    announced("cancelado");
    shown = screen().body;
    EXPECT_TRUE(has(shown, R"("aviso":"cancelado")")) << shown;
    // The burger was the only item counted, so with it cancelled the list is empty.
    EXPECT_TRUE(has(shown, R"("dia":[])")) << shown;

    struct Case {
        std::string route;
        std::string body;
        int status;
        // A fragment the answer must contain. Errors quote field names inside JSON, so the raw
        // strings below keep the backslashes.
        std::string says;
    };
    // A body that is badly formed or lacks a field gets 400; one that is well formed but names
    // something that does not exist gets 404. The number as a string, "1", is refused and not
    // converted. The cases reuse the live ticket's id, so that only the item is wrong in the last
    // one.
    const Case cases[] = {
        {"pronto", "[1]", 400, "one JSON object"},
        {"pronto", R"({"id":"1"})", 400, "positive whole number"},
        {"voltar", R"({})", 400, R"(\"id\" is missing)"},
        {"riscar", R"({"id":)" + id + "}", 400, R"(\"item\" is missing)"},
        {"pronto", R"({"id":999999})", 404, "no such ticket"},
        {"riscar", R"({"id":)" + id + R"(,"item":77})", 404, "no such item"},
    };
    for (const auto& c : cases) {
        const HttpResponse r = post(c.route, c.body);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << " " << r.body;
        EXPECT_TRUE(has(r.body, c.says)) << c.route << " " << c.body << " " << r.body;
    }
    // Bar is a known station, but it has no screen, so its screen is not found.
    const HttpResponse none = server_->get("/api/cozinha/tela/Bar");
    EXPECT_EQ(none.status, 404) << none.body;
}

// Tickets of two days ago and before, bumped or not, go as new ones come:
// the screen shows a service, not the week.
TEST_F(CozinhaTela, OldTicketsAreDeletedAsNewOnesCome) {
    ASSERT_TRUE(screen().status == 200);
    EXPECT_EQ(send(), R"({"result":"1"})");
    // Kept so that the ticket can be aged below and told apart from the one that replaces it.
    const std::string old_ticket = ticket_id();
    ASSERT_FALSE(old_ticket.empty());
    // Moves the sending time back three days, past the two that are kept. The ageing deletes
    // nothing by itself: the next send does. The returned id gives value() a row to read.
    pg().value(PgCluster::local_database(),
               "update dazavud.kitchen_ticket set sent_at = now() - interval '3 days' where id = " +
                   old_ticket + " returning id",
               "postgres");
    pg().exec(db_,
              "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro, valbai,"
              " valtot, sitlan, nomven, horite, impresso) values"
              " (3, 3, 12, '0001', 'X-SALADA', 1, 25, 25, 'V', 'ANA', '19:09:00', 'N')");
    // Read again just before the second send, because the steps above may have outlasted the 2
    // second time-out and the salad would then go on paper.
    ASSERT_TRUE(screen().status == 200);
    EXPECT_EQ(send(), R"({"result":"1"})");
    const std::string left = ticket_id();
    EXPECT_FALSE(left.empty());
    // ticket_id() finds the new ticket in place of the old one, so the old row is gone from the
    // database and not merely hidden from the screen.
    EXPECT_NE(left, old_ticket) << "the ticket of three days ago is still kept";
    const std::string shown = screen().body;
    EXPECT_TRUE(has(shown, "X-SALADA")) << shown;
    EXPECT_FALSE(has(shown, "X-BURGUER")) << shown;
}

TEST_F(CozinhaTela, ASendThatRollsBackShowsNothing) {
    ASSERT_EQ(screen().status, 200);
    // Marking the items fails: the store rolls the send back.
    pg().exec(db_,
              "create function refuse_mark() returns trigger language plpgsql as"
              " $$ begin raise exception 'marking refused'; end $$;"
              "create trigger refuse_mark before update on arqmesasitens"
              " for each row execute function refuse_mark()");
    const auto events = listening_stream(server_->port(), {}, true);
    // The screen was in use and the burger had its station, so the failed marking alone must keep
    // the ticket from being recorded.
    EXPECT_EQ(send(), R"({"result":"2"})");
    EXPECT_EQ(impresso(), "NN");
    EXPECT_TRUE(has(screen().body, R"("abertos":[])"));
    // Looks in the database as well, since an empty screen alone would not show that no row was
    // written.
    EXPECT_EQ(ticket_id(), "");
    // Nor was it announced: the next table event is the next write's, on another
    // table, and no ticket was ever announced.
    EXPECT_EQ(server_->get("/api/pedido/abrirmesa/13/5/ANA").body, R"({"mensagem":"SUCESSO"})");
    std::string kinds;
    // Collects events up to the first "mesa". Printer events are passed over, as they have nothing
    // to do with the send; a ticket event would stay in the text and make the comparison below
    // fail. If nothing comes for 5 seconds the loop ends.
    for (auto e = events->next(5s); e; e = events->next(5s)) {
        if (e->kind == "impressora") continue;
        kinds += e->kind + " " + e->data;
        if (e->kind == "mesa") break;
    }
    EXPECT_EQ(kinds, R"(mesa {"codmesa":13})");
}

// The screen reads, but its ticket cannot be recorded after the send
// committed: it goes on paper after all, as for a quiet screen.
TEST_F(CozinhaTela, AScreenTicketThatCannotBeRecordedGoesOnPaper) {
    ASSERT_EQ(screen().status, 200);
    const std::string local = PgCluster::local_database();
    // The database name goes into the trigger's name and its condition, because the ticket table
    // is shared: only inserts for this store are refused, and other tests go on undisturbed.
    const std::string name = "refuse_" + db_;
    pg().exec_superuser(local, "create function dazavud." + name +
                                   "() returns trigger language plpgsql as"
                                   " $$ begin raise exception 'no screen today'; end $$;"
                                   "create trigger " +
                                   name +
                                   " before insert on dazavud.kitchen_ticket for each row"
                                   " when (new.store like '%/" +
                                   db_ + "') execute function dazavud." + name + "()");
    // Still "1": the store had committed before the ticket was refused, and the paper makes up for
    // the screen.
    EXPECT_EQ(send(), R"({"result":"1"})");
    // Dropped before the first fatal check, so that a failing test does not leave the trigger
    // behind in the shared database.
    pg().exec_superuser(local, "drop trigger " + name +
                                   " on dazavud.kitchen_ticket;"
                                   "drop function dazavud." +
                                   name + "()");
    const auto paper = kitchen_.next_job();
    ASSERT_TRUE(paper);
    // The same reserve line as for a quiet screen, with the add-on below it: the paper carries
    // what the screen would have shown.
    EXPECT_TRUE(has(paper->ticket, "RESERVA - era: Grelha")) << paper->ticket;
    EXPECT_TRUE(has(paper->ticket, "X-BURGUER"));
    EXPECT_TRUE(has(paper->ticket, "BACON"));
    // The refused screen ticket does not hold back the other station's paper.
    ASSERT_TRUE(bar_.next_job());
    EXPECT_EQ(impresso(), "SS");
    EXPECT_EQ(ticket_id(), "");
}

// Without a local database there are no stations: the kitchen send prints on
// sistema's printer as before, and the screen's routes say why they cannot answer.
TEST(CozinhaTelaSemBancoLocal, TheSendPrintsAsBeforeAndTheRoutesAnswer503) {
    // Built by hand and not on the fixture, whose SetUp stores stations and so needs the local
    // database.
    const std::string db = pg().fresh_database();
    PrinterCapture kitchen;
    pg().exec(db, "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
                      kitchen.port_text() +
                      "');"
                      "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
                      " (12, '2024-03-05', '19:00:00', 'O');"
                      "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro,"
                      " valbai, valtot, sitlan, nomven, horite, impresso) values"
                      " (1, 1, 12, '0001', 'X-BURGUER', 1, 28, 28, 'V', 'ANA', '19:05:00', 'N')");
    const std::uint16_t port = free_port();
    IniValues values = cluster_settings(db, port);
    // An empty host is what leaves the server without its local database; the store's own database
    // stays reachable.
    values.host_dbtirvel.clear();
    ServerProcess process;
    ASSERT_TRUE(process.start_listening(values, port)) << process.transcript();
    // The process is started directly here, so each request adds the test user's credentials
    // itself.
    const auto ask = [&](std::string_view method, std::string_view target, std::string_view body) {
        HeaderList headers = test_user_authorization();
        headers.emplace_back("Content-Type", "application/json");
        return HttpClient(port).request(method, target, headers, body);
    };

    EXPECT_EQ(ask("GET", "/api/pedido/imprimirpedidocozinha/12", "").body, R"({"result":"1"})");
    const auto ticket = kitchen.next_job();
    ASSERT_TRUE(ticket);
    // With no stations there is no routing by group: the burger of group 0001 goes straight to
    // sistema's printer.
    EXPECT_TRUE(has(ticket->ticket, "PEDIDO MESA 12") && has(ticket->ticket, "X-BURGUER"));
    // Both reads and the three changes, each with a well-formed body, so the 503 comes from the
    // lacking database and not from a bad request.
    for (const auto& [method, target, body] :
         {std::tuple{"GET", "/api/cozinha/estacoes", ""},
          std::tuple{"GET", "/api/cozinha/tela/Grelha", ""},
          std::tuple{"POST", "/api/cozinha/pronto", R"({"id":1})"},
          std::tuple{"POST", "/api/cozinha/voltar", R"({"id":1})"},
          std::tuple{"POST", "/api/cozinha/riscar", R"({"id":1,"item":1})"}}) {
        const HttpResponse r = ask(method, target, body);
        EXPECT_EQ(r.status, 503) << target << " " << r.body;
        // The fragment stops in the middle of the message, so the cause given after it may vary.
        EXPECT_TRUE(has(r.body, R"({"erro":"A tela da cozinha está indisponível)")) << r.body;
    }
}

}  // namespace
}  // namespace dz::test
