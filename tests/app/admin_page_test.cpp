// The admin page in a real browser (tests/browser/admin_page.py): a short
// service on the demo store through the real executable, then the page opened
// with the admin credential, filtered by a waiter, showing that waiter's
// cancellation; its screenshots are the README's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr const char* kAdminPassword = "adm-navegador-2027";

std::string item(int id, const char* codpro, const char* nompro, double preco, int qtd,
                 const char* codven, const char* nomven, const char* obs = "") {
    const std::string total = std::to_string(preco * qtd);
    return R"({"id":)" + std::to_string(id) + R"(,"codmesa":12,"codgru":"0001","codpro":")" +
           codpro + R"(","nompro":")" + nompro + R"(","qtdpro":)" + std::to_string(qtd) +
           R"(,"valbai":)" + std::to_string(preco) + R"(,"valtot":)" + total + R"(,"preven":)" +
           std::to_string(preco) + R"(,"codven":")" + codven + R"(","nomven":")" + nomven +
           R"(","obs":")" + obs + R"("})";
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

    const char* dir = std::getenv("DAZAVUD_SCREENSHOT_DIR");
    const fs::path shots = fs::absolute(dir != nullptr && *dir != '\0' ? dir : "screenshots");
    const ScopedEnv password("DAZAVUD_ADMIN_PASSWORD", kAdminPassword);
    EXPECT_EQ(
        run({"/usr/bin/python3", std::string(DAZAVUD_SOURCE_DIR) + "/tests/browser/admin_page.py",
             "http://127.0.0.1:" + std::to_string(server.port()), "001", "SUCO DE LARANJA 500ML",
             shots.string()}),
        0);
}

}  // namespace
}  // namespace dz::test
