// Kitchen stations through the real executable: set on the admin route, a
// table's kitchen send split into one ticket per station on real printer
// captures, a failed printer's ticket on its fallback under the line that
// says so, and the waiter told "2" with only the printed items marked when a
// station without a fallback fails.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAdminPassword = "adm-Estacoes#27";

PgCluster& pg() { return PgCluster::instance(); }

class Estacoes : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        // Table 12: a burger (group 0001, the grill) and a juice (0002, the bar),
        // and a soda of a group without a route (0003: sistema's printer).
        pg().exec(db_,
                  "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
                      kitchen_.port_text() +
                      "');"
                      "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
                      " (12, '2024-03-05', '19:00:00', 'O');"
                      "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro,"
                      " valbai, valtot, sitlan, nomven, horite, impresso) values"
                      " (1, 1, 12, '0001', 'X-BURGUER', 1, 28, 28, 'V', 'ANA', '19:05:00', 'N'),"
                      " (2, 2, 12, '0002', 'SUCO DE LARANJA', 1, 9, 9, 'V', 'ANA', '19:06:00',"
                      " 'N')");
        server_.emplace(db_, std::map<std::string, std::string>{
                                 {"DAZAVUD_ADMIN_PASSWORD", std::string(kAdminPassword)}});
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
    }

    HttpResponse put_layout(const std::string& body) {
        return HttpClient(server_->port())
            .request("PUT", "/admin/api/estacoes",
                     {{"Authorization", basic_authorization("admin", kAdminPassword)},
                      {"Content-Type", "application/json"}},
                     body);
    }
    // The grill and the bar, each on its capture; the bar's fallback given.
    void grill_and_bar(std::string_view bar_fallback) {
        const HttpResponse r = put_layout(
            R"({"estacoes":[{"nome":"Grelha","modelo":1,"porta":")" + grill_.port_text() +
            R"("},{"nome":"Bar","modelo":1,"porta":")" + bar_.port_text() + R"(","reserva":")" +
            std::string(bar_fallback) +
            R"("}],"rotas":[{"codgru":"0001","estacao":"Grelha"},{"codgru":"0002","estacao":"Bar"}]})");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    std::string send() { return server_->get("/api/pedido/imprimirpedidocozinha/12").body; }
    std::string impresso() {
        return pg().value(db_, "select string_agg(impresso, '' order by id) from arqmesasitens");
    }

    PrinterCapture kitchen_;
    PrinterCapture grill_;
    PrinterCapture bar_;
    std::string db_;
    std::optional<StoreServer> server_;
};

TEST_F(Estacoes, EachStationGetsATicketOfItsOwnItems) {
    grill_and_bar("");
    pg().exec(db_,
              "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro, valbai,"
              " valtot, sitlan, nomven, horite, impresso) values"
              " (3, 3, 12, '0003', 'REFRIGERANTE', 1, 6, 6, 'V', 'ANA', '19:07:00', 'N')");
    EXPECT_EQ(send(), R"({"result":"1"})");
    const auto grill = grill_.next_job();
    const auto bar = bar_.next_job();
    const auto kitchen = kitchen_.next_job();
    ASSERT_TRUE(grill && bar && kitchen);
    EXPECT_NE(grill->ticket.find("PEDIDO MESA 12"), std::string::npos);
    EXPECT_NE(grill->ticket.find("Grelha"), std::string::npos) << grill->ticket;
    EXPECT_NE(grill->ticket.find("X-BURGUER"), std::string::npos);
    EXPECT_EQ(grill->ticket.find("SUCO"), std::string::npos);
    EXPECT_NE(bar->ticket.find("Bar"), std::string::npos);
    EXPECT_NE(bar->ticket.find("SUCO DE LARANJA"), std::string::npos);
    EXPECT_EQ(bar->ticket.find("X-BURGUER"), std::string::npos);
    // A group without a route: sistema's kitchen printer, as without stations.
    EXPECT_NE(kitchen->ticket.find("REFRIGERANTE"), std::string::npos);
    EXPECT_EQ(kitchen->ticket.find("X-BURGUER"), std::string::npos);
    EXPECT_EQ(impresso(), "SSS");
    // Nothing left to send: nothing printed again anywhere.
    EXPECT_EQ(send(), R"({"result":"0"})");
    EXPECT_FALSE(grill_.next_job(500ms));
    EXPECT_FALSE(bar_.next_job(500ms));

    // One item's ticket, and a cancellation, follow the item to its station.
    EXPECT_EQ(server_->get("/api/pedido/imprimiritemcozinha/12/1").body,
              R"({"mensagem":"SUCESSO"})");
    const auto again = grill_.next_job();
    ASSERT_TRUE(again);
    EXPECT_NE(again->ticket.find("X-BURGUER"), std::string::npos);
    EXPECT_EQ(server_->get("/api/pedido/excluiritem/12/2").body, R"({"mensagem":"SUCESSO"})");
    const auto cancelled = bar_.next_job(10s);
    ASSERT_TRUE(cancelled);
    EXPECT_NE(cancelled->ticket.find("CANCELADO MESA 12"), std::string::npos);
    EXPECT_NE(cancelled->ticket.find("SUCO DE LARANJA"), std::string::npos);
    EXPECT_FALSE(kitchen_.next_job(500ms));
}

// The bar's printer off: its ticket prints on the grill's, under the line
// that says whose it was, and the waiter is told it printed.
TEST_F(Estacoes, AFailedPrinterSendsItsTicketToItsFallbackUnderTheLineThatSaysSo) {
    grill_and_bar("Grelha");
    bar_.become(PrinterCapture::Mode::refuse);
    EXPECT_EQ(send(), R"({"result":"1"})");
    std::optional<CapturedJob> food = grill_.next_job();
    std::optional<CapturedJob> drinks = grill_.next_job();
    ASSERT_TRUE(food && drinks);
    if (food->ticket.find("RESERVA") != std::string::npos) std::swap(food, drinks);
    EXPECT_EQ(food->ticket.find("RESERVA"), std::string::npos);
    // The dash is printed as code page 850 has it: a hyphen.
    EXPECT_NE(drinks->ticket.find("RESERVA - era: Bar"), std::string::npos) << drinks->ticket;
    EXPECT_NE(drinks->ticket.find("SUCO DE LARANJA"), std::string::npos);
    EXPECT_FALSE(kitchen_.next_job(500ms)) << "a ticket went to two printers";
    EXPECT_EQ(impresso(), "SS");
}

// The bar's printer off and no fallback: the grill's ticket prints and its
// item is marked; the juice stays unprinted and the answer is "2"; once the
// bar's printer is back, the retry prints the juice alone.
TEST_F(Estacoes, AStationThatFailsKeepsItsItemsForTheRetryAndTheAnswerSaysSo) {
    grill_and_bar("");
    bar_.become(PrinterCapture::Mode::refuse);
    EXPECT_EQ(send(), R"({"result":"2"})");
    ASSERT_TRUE(grill_.next_job());
    EXPECT_EQ(impresso(), "SN");
    bar_.become(PrinterCapture::Mode::capture);
    EXPECT_EQ(send(), R"({"result":"1"})");
    const auto juice = bar_.next_job();
    ASSERT_TRUE(juice);
    EXPECT_NE(juice->ticket.find("SUCO DE LARANJA"), std::string::npos);
    EXPECT_FALSE(grill_.next_job(500ms)) << "the burger printed twice";
    EXPECT_EQ(impresso(), "SS");
}

// What the admin route refuses, and what it keeps: the layout read back, and
// each change recorded.
TEST_F(Estacoes, TheAdminRouteRefusesALayoutThatNamesNoStationAndKeepsEveryChange) {
    struct Case {
        std::string body;
        std::string says;
    };
    const Case cases[] = {
        {R"({"estacoes":[{"nome":"Bar","reserva":"Cozinha"}]})", "names no station"},
        {R"({"estacoes":[{"nome":"Bar","reserva":"Bar"}]})", "its own fallback"},
        {R"({"estacoes":[{"nome":"Bar"},{"nome":"Bar"}]})", "given twice"},
        {R"({"estacoes":[{"nome":""}]})", "1 to 40"},
        {R"({"estacoes":[{"nome":"Bar","porta":"USB001"}]})", "Porta não definida"},
        {R"({"rotas":[{"codgru":"0001","estacao":"Grelha"}]})", "names no station"},
        {R"([1,2])", "one JSON object"},
    };
    for (const auto& c : cases) {
        const HttpResponse r = put_layout(c.body);
        EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.body << " " << r.body;
    }
    grill_and_bar("Grelha");
    const HttpResponse read =
        HttpClient(server_->port())
            .request("GET", "/admin/api/estacoes",
                     {{"Authorization", basic_authorization("admin", kAdminPassword)}});
    EXPECT_EQ(read.status, 200);
    EXPECT_NE(read.body.find(R"("nome":"Bar","modelo":1)"), std::string::npos) << read.body;
    EXPECT_NE(read.body.find(R"("reserva":"Grelha")"), std::string::npos) << read.body;
    EXPECT_NE(read.body.find(R"({"codgru":"0002","estacao":"Bar"})"), std::string::npos);
    // The device credential does not open it.
    EXPECT_EQ(
        server_->request("PUT", "/admin/api/estacoes", {{"Content-Type", "application/json"}}, "{}")
            .status,
        401);
    EXPECT_EQ(
        pg().value(PgCluster::local_database(),
                   "select count(*) from dazavud.station_change where store like '%/" + db_ + "'",
                   "postgres"),
        "1");
}

}  // namespace
}  // namespace dz::test
