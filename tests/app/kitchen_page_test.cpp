// The kitchen's screen in a real browser (tests/browser/cozinha_page.py): the
// grill a screen alone; two tickets already on it, sent 12 and 6 minutes ago
// (red and amber at the thresholds given); a table's kitchen send arriving on
// it, struck, bumped, recalled and its fries cancelled, with no paper for the
// grill but the cancellation's. Its screenshot is the README's.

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

constexpr const char* kAdminPassword = "adm-cozinha-2027";

fs::path screenshot_dir() {
    const char* dir = std::getenv("DAZAVUD_SCREENSHOT_DIR");
    return fs::absolute(dir != nullptr && *dir != '\0' ? dir : "screenshots");
}

TEST(KitchenScreenPage, ShowsASentTableStruckBumpedRecalledAndItsCancellationFlagged) {
    auto& pg = PgCluster::instance();
    const std::string db = pg.fresh_database();
    PrinterCapture kitchen;
    pg.exec(db,
            "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
                kitchen.port_text() +
                "');"
                "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
                " (12, '2024-03-05', '19:00:00', 'O'), (14, '2024-03-05', '18:40:00', 'O'),"
                " (15, '2024-03-05', '18:50:00', 'O');"
                "insert into arqmesasitens (id, idlan, codmesa, codgru, nompro, qtdpro, valbai,"
                " valtot, sitlan, nomven, horite, impresso, obs) values"
                " (1, 1, 12, '0001', 'X-BURGUER', 2, 28, 56, 'V', 'ANA', '19:05:00', 'N',"
                " 'BEM PASSADO'),"
                " (2, 2, 12, '0001', 'BATATA FRITA', 1, 18, 18, 'V', 'ANA', '19:05:00', 'N', ''),"
                " (3, 3, 14, '0001', 'PICANHA', 1, 89, 89, 'V', 'BRUNO', '18:45:00', 'N', ''),"
                " (4, 4, 15, '0001', 'FRANGO GRELHADO', 1, 42, 42, 'V', 'CAIO', '18:55:00', 'N',"
                " 'SEM SAL');"
                "insert into arqmesasadicionais (id, codmesa, iditemmesa, nompro)"
                " values (1, 12, 1, 'BACON');"
                "insert into arqmesaspreferencias (codmesa, iditemmesa, descricao)"
                " values (12, 1, 'SEM CEBOLA')");
    StoreServer server(
        db, std::map<std::string, std::string>{{"DAZAVUD_ADMIN_PASSWORD", kAdminPassword},
                                               {"DAZAVUD_SCREEN_AMBER_MIN", "5"},
                                               {"DAZAVUD_SCREEN_RED_MIN", "10"}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const HttpResponse layout =
        HttpClient(server.port())
            .request("PUT", "/admin/api/estacoes",
                     {{"Authorization", basic_authorization("admin", kAdminPassword)},
                      {"Content-Type", "application/json"}},
                     R"({"estacoes":[{"nome":"Grelha","tela":true}],)"
                     R"("rotas":[{"codgru":"0001","estacao":"Grelha"}]})");
    ASSERT_EQ(layout.status, 200) << layout.body;

    // Tables 14 and 15 sent while the screen reads, then made older in the
    // local database: the thresholds' colours without waiting for them.
    ASSERT_EQ(server.get("/api/cozinha/tela/Grelha").status, 200);
    ASSERT_EQ(server.get("/api/pedido/imprimirpedidocozinha/14").body, R"({"result":"1"})");
    ASSERT_EQ(server.get("/api/pedido/imprimirpedidocozinha/15").body, R"({"result":"1"})");
    const std::string store = " store like '%/" + db + "'";
    pg.exec_superuser(PgCluster::local_database(),
                      "update dazavud.kitchen_ticket set sent_at = now() - interval '12 minutes'"
                      " where codmesa = 14 and" +
                          store +
                          ";"
                          "update dazavud.kitchen_ticket set sent_at = now() - interval '6 minutes'"
                          " where codmesa = 15 and" +
                          store);

    {
        const ScopedEnv user("DAZAVUD_HTTP_USER", std::string(kTestHttpUser));
        const ScopedEnv password("DAZAVUD_HTTP_PASSWORD", std::string(kTestHttpPassword));
        EXPECT_EQ(
            run({"/usr/bin/python3",
                 std::string(DAZAVUD_SOURCE_DIR) + "/tests/browser/cozinha_page.py",
                 "http://127.0.0.1:" + std::to_string(server.port()), screenshot_dir().string()}),
            0);
    }

    // The grill's orders went to its screen alone; its cancellation on paper
    // too, on sistema's printer under the line that says whose it was.
    const auto cancelled = kitchen.next_job();
    ASSERT_TRUE(cancelled);
    EXPECT_NE(cancelled->ticket.find("CANCELADO MESA 12"), std::string::npos) << cancelled->ticket;
    EXPECT_NE(cancelled->ticket.find("RESERVA - era: Grelha"), std::string::npos);
    EXPECT_NE(cancelled->ticket.find("BATATA FRITA"), std::string::npos);
    EXPECT_EQ(cancelled->ticket.find("X-BURGUER"), std::string::npos);
    EXPECT_EQ(pg.value(db, "select string_agg(impresso, '' order by id) from arqmesasitens"),
              "SSSS");
}

}  // namespace
}  // namespace dz::test
