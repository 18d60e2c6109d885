// The admin page in a real browser (tests/browser/admin_page.py): a short
// service on the demo store through the real executable, then the page opened
// with the admin credential, filtered by a waiter, showing that waiter's
// cancellation; the kitchen's stations set through its form and the tickets
// they print on real printer captures; the printers' section, its test page
// and its reprint. Its screenshots are the README's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr const char* kAdminPassword = "adm-navegador-2027";

std::string item(int id, const char* codpro, const char* nompro, double preco, int qtd,
                 const char* codven, const char* nomven, const char* obs = "",
                 const char* codgru = "0001") {
    const std::string total = std::to_string(preco * qtd);
    return R"({"id":)" + std::to_string(id) + R"(,"codmesa":12,"codgru":")" + codgru +
           R"(","codpro":")" + codpro + R"(","nompro":")" + nompro + R"(","qtdpro":)" +
           std::to_string(qtd) + R"(,"valbai":)" + std::to_string(preco) + R"(,"valtot":)" + total +
           R"(,"preven":)" + std::to_string(preco) + R"(,"codven":")" + codven + R"(","nomven":")" +
           nomven + R"(","obs":")" + obs + R"("})";
}

fs::path screenshot_dir() {
    const char* dir = std::getenv("DAZAVUD_SCREENSHOT_DIR");
    return fs::absolute(dir != nullptr && *dir != '\0' ? dir : "screenshots");
}

int run_page_script(const StoreServer& server, std::vector<std::string> args) {
    const ScopedEnv password("DAZAVUD_ADMIN_PASSWORD", kAdminPassword);
    std::vector<std::string> command{
        "/usr/bin/python3", std::string(DAZAVUD_SOURCE_DIR) + "/tests/browser/admin_page.py",
        "http://127.0.0.1:" + std::to_string(server.port())};
    command.insert(command.end(), args.begin(), args.end());
    return run(command);
}

// The next job that carries a ticket: the printers' section asks each
// printer its status on a connection of its own, which prints nothing.
std::optional<CapturedJob> next_ticket(PrinterCapture& capture) {
    for (;;) {
        std::optional<CapturedJob> job = capture.next_job();
        if (!job || !job->ticket.empty()) return job;
    }
}

bool holds(const std::optional<CapturedJob>& job, std::string_view text) {
    return job && job->ticket.find(text) != std::string::npos;
}

TEST(AdminPage, FiltersByAWaiterAndShowsTheirCancellation) {
    auto& pg = PgCluster::instance();
    const std::string db = pg.demo_database();
    StoreServer server(
        db, std::map<std::string, std::string>{{"DAZAVUD_ADMIN_PASSWORD", kAdminPassword}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const auto post = [&](std::string_view target, const std::string& body) {
        return server.request("POST", target, {{"Content-Type", "application/json"}}, body).body;
    };
    ASSERT_EQ(server.get("/api/pedido/abrirmesa/12/001/ANA").body, kSucesso);
    ASSERT_EQ(
        post("/api/pedido/additem", item(880001, "000010", "X-BURGUER", 24.9, 1, "001", "ANA")),
        kSucesso);
    ASSERT_EQ(post("/api/pedido/additem",
                   item(880002, "000002", "SUCO DE LARANJA 500ML", 9.5, 2, "001", "ANA")),
              kSucesso);
    ASSERT_EQ(post("/api/pedido/additem",
                   item(880003, "000001", "REFRIGERANTE COLA LATA 350ML", 6, 1, "002", "BRUNO")),
              kSucesso);
    ASSERT_EQ(post("/api/pedido/editaritem",
                   R"({"idlan":880001,"codmesa":12,"qtdpro":2,"valtot":49.8,"obs":"sem cebola"})"),
              kSucesso);
    ASSERT_EQ(post("/api/pedido/editaritem",
                   R"({"idlan":880003,"codmesa":12,"qtdpro":3,"valtot":18,"obs":""})"),
              kSucesso);
    ASSERT_EQ(server
                  .request("GET", "/api/pedido/excluiritem/12/880002",
                           {{"X-Motivo", "Cliente%20mudou%20de%20ideia"}})
                  .body,
              kSucesso);
    ASSERT_EQ(server.get("/api/pedido/marcaritemmesacomoimpresso/880001").body, kSucesso);

    EXPECT_EQ(run_page_script(server, {"001", "SUCO DE LARANJA 500ML", screenshot_dir().string()}),
              0);
}

// Grelha and Bar set through the form (Bar's fallback Grelha, LANCHES to the
// grill, BEBIDAS to the bar): a table's kitchen send prints one ticket on
// each capture; the printers' section shows both ready with their tickets,
// prints Bar's test page and reprints Grelha's ticket under REIMPRESSÃO, each
// journaled and in the trail. A cross-site form post prints nothing.
TEST(AdminPage, SetsStationsThroughItsFormAndTestsAndReprintsOnTheirPrinters) {
    auto& pg = PgCluster::instance();
    const std::string db = pg.demo_database();
    PrinterCapture grill(PrinterAnswers::online());
    PrinterCapture bar(PrinterAnswers::online());
    StoreServer server(
        db, std::map<std::string, std::string>{{"DAZAVUD_ADMIN_PASSWORD", kAdminPassword}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const auto post = [&](std::string_view target, const std::string& body) {
        return server.request("POST", target, {{"Content-Type", "application/json"}}, body).body;
    };
    ASSERT_EQ(server.get("/api/pedido/abrirmesa/12/001/ANA").body, kSucesso);
    ASSERT_EQ(post("/api/pedido/additem",
                   item(880101, "000010", "X-BURGUER", 24.9, 1, "001", "ANA", "", "0002")),
              kSucesso);
    ASSERT_EQ(post("/api/pedido/additem",
                   item(880102, "000002", "SUCO DE LARANJA 500ML", 9.5, 1, "001", "ANA")),
              kSucesso);

    ASSERT_EQ(run_page_script(server, {"--estacoes", screenshot_dir().string(), grill.port_text(),
                                       bar.port_text()}),
              0);
    ASSERT_EQ(server.get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"1"})");
    const auto food = next_ticket(grill);
    const auto drinks = next_ticket(bar);
    EXPECT_TRUE(holds(food, "X-BURGUER") && !holds(food, "SUCO"));
    EXPECT_TRUE(holds(drinks, "SUCO DE LARANJA") && !holds(drinks, "X-BURGUER"));

    ASSERT_EQ(run_page_script(server, {"--impressoras", screenshot_dir().string()}), 0);
    const auto test_page = next_ticket(bar);
    EXPECT_TRUE(holds(test_page, "TESTE DE IMPRESS") && holds(test_page, "Bar"));
    const auto again = next_ticket(grill);
    EXPECT_TRUE(holds(again, "REIMPRESS") && holds(again, "X-BURGUER"));
    EXPECT_LT(again->ticket.find("REIMPRESS"), again->ticket.find("X-BURGUER"));

    const std::string store = " store like '%/" + db + "'";
    const auto local = [&](const std::string& sql) {
        return pg.value(PgCluster::local_database(), sql, "postgres");
    };
    EXPECT_EQ(
        local("select string_agg(kind || ':' || reprint, ',' order by id)"
              " from dazavud.print_job where" +
              store + " and port in ('" + grill.port_text() + "', '" + bar.port_text() + "')"),
        "cozinha:false,cozinha:false,teste:false,cozinha:true");
    EXPECT_EQ(local("select string_agg(action, ',' order by id) from dazavud.audit where" + store +
                    " and actor = 'admin'"),
              "teste_impressao,reimpressao");

    // What names nothing is refused with its reason; a foreign page's form prints nothing.
    const auto admin_post = [&](std::string_view target, const std::string& body,
                                HeaderList extra = {}) {
        extra.emplace_back("Authorization", basic_authorization("admin", kAdminPassword));
        extra.emplace_back("Content-Type", "application/json");
        return HttpClient(server.port()).request("POST", target, extra, body);
    };
    EXPECT_EQ(admin_post("/admin/api/impressoras/reimprimir", R"({"id":"sete"})").status, 400);
    EXPECT_EQ(admin_post("/admin/api/impressoras/reimprimir", R"({"id":987654321})").status, 404);
    EXPECT_EQ(admin_post("/admin/api/impressoras/teste", R"({"estacao":"Forno"})").status, 404);
    const HttpResponse foreign =
        HttpClient(server.port())
            .request("POST", "/admin/api/impressoras/teste",
                     {{"Authorization", basic_authorization("admin", kAdminPassword)},
                      {"Content-Type", "application/x-www-form-urlencoded"},
                      {"Origin", "https://outro.example"},
                      {"Sec-Fetch-Site", "cross-site"}},
                     "estacao=Bar");
    EXPECT_EQ(foreign.status, 403) << foreign.body;
    EXPECT_EQ(local("select count(*) from dazavud.print_job where" + store + " and kind = 'teste'"),
              "1");
}

}  // namespace
}  // namespace dz::test
