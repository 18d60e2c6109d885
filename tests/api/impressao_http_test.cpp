// The ticket routes through the real executable: the kitchen printer on a
// loopback capture port, this machine's check printer on a file.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "print/machine_name.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;

// Runs the ticket routes against a fresh database for each test, holding one open table, 12, with
// two items not yet printed. A test calls a route with GET, then checks up to three results: the
// HTTP answer, the bytes that reached the capture port or the check file, and the items' impresso
// flags. The settings rows tie these together, since they point the server at this fixture's port
// and file.
class ImpressaoHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& pg = PgCluster::instance();
        db_ = pg.fresh_database();
        check_file_ = fs::temp_directory_path() / ("dz-conferencia-" + db_ + ".txt");
        fs::remove(check_file_);
        // The sistemaos row is keyed by this process's machine name, which the server shares
        // because it runs on the same machine. The item totals, 15 and 5, give the 20,00 expected
        // on the check.
        pg.exec(db_, "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
                         capture_.port_text() +
                         "');"
                         "insert into sistemaos (xnommaq, modelo_imp_cupom_nao_fiscal,"
                         " porta_imp_cupom_nao_fiscal) values ('" +
                         print::NomeMaquina() + "', 0, 'FILE:" + check_file_.string() +
                         "');"
                         "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
                         " (12, '2024-03-05', '19:00:00', 'O');"
                         "insert into arqmesasitens (id, idlan, codmesa, nompro, qtdpro, valbai,"
                         " valtot, sitlan, nomven, horite, impresso) values"
                         " (1, 1, 12, 'PIZZA', 2, 7.5, 15, 'V', 'ANA', '19:05:00', 'N'),"
                         " (2, 2, 12, 'SUCO', 1, 5, 5, 'V', 'ANA', '19:06:00', 'N')");
        server_.emplace(db_);
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
    }
    // Runs even when an assertion in SetUp fails; removing a file that was never written is not an
    // error.
    void TearDown() override { fs::remove(check_file_); }

    HttpResponse get(const std::string& path) { return server_->get(path); }
    // One letter per item in id order, so "NS" means PIZZA is pending and SUCO is printed.
    std::string impresso() {
        return PgCluster::instance().value(
            db_, "select string_agg(impresso, '' order by id) from arqmesasitens");
    }

    PrinterCapture capture_;
    std::string db_;
    fs::path check_file_;
    // Optional because the database name exists only once SetUp runs. Declared last, so it is
    // destroyed before the capture port it prints to.
    std::optional<StoreServer> server_;
};

// The steps build on each other: SUCO is printed alone first, so the whole-order route must send
// only PIZZA.
TEST_F(ImpressaoHttp, KitchenRoutesPrintAndAnswer) {
    auto r = get("/api/pedido/imprimiritemcozinha/12/2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"mensagem":"SUCESSO"})");
    auto job = capture_.next_job();
    ASSERT_TRUE(job);
    EXPECT_NE(job->bytes.find("1 - SUCO"), std::string::npos);
    EXPECT_EQ(impresso(), "NS");

    r = get("/api/pedido/imprimirpedidocozinha/12");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"result":"1"})");
    job = capture_.next_job();
    ASSERT_TRUE(job);
    EXPECT_NE(job->bytes.find("2 - PIZZA"), std::string::npos);
    EXPECT_EQ(job->bytes.find("SUCO"), std::string::npos);
    EXPECT_EQ(impresso(), "SS");

    // Both flags are now S, so nothing is left to print and the result is "0"; item 99 does not
    // exist.
    EXPECT_EQ(get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"0"})");
    EXPECT_EQ(get("/api/pedido/imprimiritemcozinha/12/99").body, R"({"mensagem":"erro"})");
}

TEST_F(ImpressaoHttp, TableCheckRoutePrintsWithTheServersRegionalSettings) {
    const auto r = get("/api/pedido/imprimirconferenciamesa/12");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"mensagem":"SUCESSO"})");
    std::ifstream in(check_file_, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The child runs with pt_BR regional settings.
    EXPECT_NE(bytes.find("DATA ABERTURA: 05/03/2024 HORA: 19:00:00\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("19:05 PIZZA.............  2,00     7,50    15,00 \n"), std::string::npos);
    EXPECT_NE(bytes.find(": 20,00\n"), std::string::npos);

    // Table 13 has no row.
    EXPECT_EQ(get("/api/pedido/imprimirconferenciamesa/13").body, R"({"mensagem":"ERRO"})");
}

TEST_F(ImpressaoHttp, FailureAnswersAndBadPathValues) {
    // The server is already running, so these answers depend on it picking up changed printer
    // settings without a restart.
    PgCluster::instance().exec(db_, "update sistema set xportaimpcozinha = 'TCP:127.0.0.1:" +
                                        std::to_string(PrinterCapture::closed_port()) +
                                        "'; update sistemaos set porta_imp_cupom_nao_fiscal = ''");
    EXPECT_EQ(get("/api/pedido/imprimirpedidocozinha/12").body, R"({"result":"2"})");
    EXPECT_EQ(get("/api/pedido/imprimiritemcozinha/12/1").body, R"({"mensagem":"ERRO"})");
    const auto r = get("/api/pedido/imprimirconferenciamesa/12");
    EXPECT_EQ(r.status, 200);
    // Parsed first, so the check does not depend on how the JSON encodes "ã". The double space is
    // where the empty port would appear.
    EXPECT_EQ(boost::json::parse(r.body).at("mensagem"),
              "ERRO - Modelo:0 Porta:  Porta não definida");
    // A failed print leaves the items pending, so they can still be printed later.
    EXPECT_EQ(impresso(), "NN");

    // Values that are not whole numbers get a 400, while the failed check above still answers 200
    // with its error in the body.
    for (const char* path :
         {"/api/pedido/imprimirpedidocozinha/doze", "/api/pedido/imprimiritemcozinha/12/x",
          "/api/pedido/imprimirconferenciamesa/1.5"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 400);
    }
}

}  // namespace
}  // namespace dz::test
