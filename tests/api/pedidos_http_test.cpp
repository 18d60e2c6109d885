// The table-order routes through the real executable: the road of one order,
// bad input at the door, and many devices writing on one table at once.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace {

namespace json = boost::json;
using dz::test::HttpResponse;

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";

class PedidosHttp : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto& pg = dz::test::PgCluster::instance();
        db_ = pg.fresh_database();
        pg.exec(db_, "insert into arqgru (codgru, nomgru) values ('0001', 'PIZZAS')");
        servidor_ = std::make_unique<dz::test::StoreServer>(db_);
    }
    static void TearDownTestSuite() { servidor_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(servidor_->listening()) << servidor_->process().transcript();
    }

    static HttpResponse get(const std::string& path) { return servidor_->get(path); }
    static HttpResponse post(const std::string& path, const std::string& body,
                             const std::string& content_type = "application/json") {
        return servidor_->request("POST", path, {{"Content-Type", content_type}}, body);
    }
    static std::string value(const std::string& sql) {
        return dz::test::PgCluster::instance().value(db_, sql);
    }
    static double number(const std::string& sql) { return std::stod(value(sql)); }
    // Every row the table-order routes write, as one text.
    static std::string retrato() {
        return dz::test::PgCluster::instance().snapshot(
            db_, {"arqmesas", "arqmesasitens", "arqmesasadicionais", "arqmesaspreferencias"});
    }

    static std::string item_json(int id, int codmesa, double valtot, double qtd = 1) {
        return R"({"id":)" + std::to_string(id) + R"(,"codmesa":)" + std::to_string(codmesa) +
               R"(,"codgru":"0001","codpro":"000010","nompro":"PIZZA","qtdpro":)" +
               std::to_string(qtd) + R"(,"numfab":"","valbai":)" + std::to_string(valtot / qtd) +
               R"(,"valtot":)" + std::to_string(valtot) +
               R"(,"codven":"005","nomven":"ANA","unipro":"UN","preven":1,"obs":"","databe":null})";
    }

    static inline std::string db_;
    static inline std::unique_ptr<dz::test::StoreServer> servidor_;
};

TEST_F(PedidosHttp, RoadOfOneOrder) {
    auto r = get("/api/pedido/abrirmesa/12/5/ANA");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kSucesso);
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(get("/api/pedido/situacaomesa/12").body, R"({"sitmesa":"O"})");

    // Ids drawn from the store for the two items.
    const auto id_de = [](const HttpResponse& resp) {
        return std::stoi(std::string(json::parse(resp.body).at("id").as_string()));
    };
    const int id1 = id_de(get("/api/pedido/gerarid/MESAS_ITENS"));
    const int id2 = id_de(get("/api/pedido/gerarid/MESAS_ITENS"));
    EXPECT_EQ(id2, id1 + 1);

    EXPECT_EQ(post("/api/pedido/additem", item_json(id1, 12, 30, 3)).body, kSucesso);
    EXPECT_EQ(post("/api/pedido/additem", item_json(id2, 12, 8)).body, kSucesso);
    EXPECT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 12"), 38);

    EXPECT_EQ(post("/api/pedido/incluiradicional",
                   R"({"iditemmesa":)" + std::to_string(id1) +
                       R"(,"idadicionalitem":7,"codmesa":12,"nompro":"BACON","valor":2.5})")
                  .body,
              kSucesso);
    EXPECT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 12"), 40.5);
    EXPECT_EQ(post("/api/pedido/incluirpreferencia", R"({"descricao":"sem cebola","iditemmesa":)" +
                                                         std::to_string(id1) +
                                                         R"(,"codmesa":12,"idpreferenciaitem":3})")
                  .body,
              kSucesso);
    EXPECT_EQ(get("/api/pedido/retornarqtdadicional/12/7/" + std::to_string(id1)).body,
              R"({"qtd":"1"})");
    const auto prefs =
        json::parse(get("/api/pedido/preferenciasitemmesa/12/" + std::to_string(id1)).body);
    EXPECT_EQ(prefs.as_array().at(0).at("descricao"), "sem cebola");

    const auto adicionais =
        json::parse(get("/api/pedido/adicionaisitemmesa/12/" + std::to_string(id1)).body)
            .as_array();
    ASSERT_EQ(adicionais.size(), 1U);
    const auto id_adicional = adicionais[0].at("id").to_number<int>();

    // Edit the second item, take the add-on off the first, cancel the second.
    EXPECT_EQ(
        post("/api/pedido/editaritem", R"({"idlan":)" + std::to_string(id2) +
                                           R"(,"codmesa":12,"qtdpro":2,"valtot":16,"obs":"x"})")
            .body,
        kSucesso);
    EXPECT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 12"), 48.5);
    EXPECT_EQ(get("/api/pedido/excluiradicionalitemmesa/" + std::to_string(id1) + "/" +
                  std::to_string(id_adicional) + "/2.5/12")
                  .body,
              kSucesso);
    EXPECT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 12"), 46);
    EXPECT_EQ(get("/api/pedido/excluiritem/12/" + std::to_string(id2)).body, kSucesso);
    EXPECT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 12"), 30);

    const auto itens = json::parse(get("/api/pedido/itensmesa/12").body).as_array();
    ASSERT_EQ(itens.size(), 1U);
    EXPECT_EQ(itens[0].at("id").to_number<int>(), id1);
    EXPECT_EQ(itens[0].at("titulo"), "Produto: PIZZA");
    EXPECT_EQ(itens[0].at("valtot").to_number<double>(), 30);
    EXPECT_EQ(itens[0].at("impresso"), "Impresso: Não");

    EXPECT_EQ(get("/api/pedido/marcaritemmesacomoimpresso/" + std::to_string(id1)).body, kSucesso);
    const auto pedidos = json::parse(get("/api/pedido/pedidos").body).as_array();
    bool achou = false;
    for (const auto& p : pedidos) {
        if (p.at("codmesa").to_number<int>() == 12) {
            achou = true;
            EXPECT_EQ(p.at("vrtotal").to_number<double>(), 30);
        }
    }
    EXPECT_TRUE(achou);
}

TEST_F(PedidosHttp, BadInputWritesNothing) {
    get("/api/pedido/abrirmesa/30/5/ANA");
    post("/api/pedido/additem", item_json(3001, 30, 10));
    const std::string antes = retrato();

    struct Caso {
        const char* caminho;
        int status;
        std::string_view corpo;  // empty: only the status is checked
    };
    const Caso kCasos[] = {
        {"/api/pedido/excluiritem/30/abc", 400, {}},
        {"/api/pedido/excluiritem/30/", 400, {}},
        {"/api/pedido/excluiritem/99999999999/3001", 400, {}},
        {"/api/pedido/excluiritem/30/1.0", 400, {}},
        {"/api/pedido/situacaomesa/", 400, {}},
        {"/api/pedido/situacaomesa/30%27%20or%201=1", 400, {}},
        {"/api/pedido/excluiradicionalitemmesa/3001/3/12,5/30", 400, {}},
        {"/api/pedido/excluiradicionalitemmesa/3001/x/2.5/30", 400, {}},
        {"/api/pedido/retornarqtdadicional/30/x/3001", 400, {}},
        {"/api/pedido/abrirmesa/30a/5/ANA", 200, kErro},
        {"/api/pedido/abrirmesa///", 200, kErro},
        {"/api/pedido/abrirmesa/1%27;%20drop%20table%20arqmesas;--/5/ANA", 200, kErro},
        {"/api/pedido/abrirmesa/99999999999999999999/5/ANA", 200, kErro},
        {"/api/pedido/gerarid/mesas", 200, R"({"id":"0"})"},
        {"/api/pedido/gerarid/MESAS%27)%3B", 200, R"({"id":"0"})"},
        {"/api/pedido/excluiradicionalitemmesa/0/3/2.5/30", 200, kErro},
        {"/api/pedido/excluiradicionalitemmesa/3001/1/2.5/abc", 200, kErro},
        {"/api/pedido/excluiradicionaismesa/0/3001", 200, kErro},
        {"/api/pedido/excluirpreferenciaitemmesa/3001/0", 200, kErro},
        {"/api/pedido/excluirpreferenciasmesa/0/3001", 200, kErro},
        {"/api/pedido/excluiritem/30/424242", 200, kSucesso},  // matches nothing
        {"/api/pedido/situacaomesa/31", 200, ""},
        {"/api/pedido/itensmesa/31", 200, ""},
        {"/api/pedido/adicionaisitemmesa/30/3001", 200, ""},
    };
    for (const auto& c : kCasos) {
        const auto r = get(c.caminho);
        EXPECT_EQ(r.status, c.status) << c.caminho << " " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.corpo) << c.caminho;
        }
        if (c.status == 400) {
            EXPECT_EQ(json::parse(r.body).at("classname"), "EMVCException") << c.caminho;
        }
    }
    // A table text that is no integer in a list escapes as a conversion failure.
    const auto r = get("/api/pedido/itensmesa/30a");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body).at("classname"), "EConvertError") << r.body;

    struct Corpo {
        const char* caminho;
        std::string corpo;
        const char* tipo;
    };
    const Corpo kCorpos[] = {
        {"/api/pedido/additem", R"({"id":3002,"codmesa":30.5,"valtot":1})", "application/json"},
        {"/api/pedido/additem", R"({"id":"x","codmesa":30})", "application/json"},
        {"/api/pedido/additem", R"({"id":3002,"codmesa":30,"valtot":"1"})", "application/json"},
        {"/api/pedido/additem", R"({"id":3002,"codmesa":30,"databe":"2023-04-17"})",
         "application/json"},
        {"/api/pedido/additem", R"([1,2])", "application/json"},
        {"/api/pedido/additem", R"({"id":3002,)", "application/json"},
        {"/api/pedido/additem", "", "application/json"},
        {"/api/pedido/additem", item_json(3002, 30, 1), "text/plain"},
        {"/api/pedido/editaritem", R"({"idlan":3001,"codmesa":30,"obs":7})", "application/json"},
        {"/api/pedido/incluiradicional", R"({"iditemmesa":3001,"codmesa":30,"valor":"2,50"})",
         "application/json"},
        {"/api/pedido/incluirpreferencia", R"({"iditemmesa":3001,"codmesa":30,"descricao":["a"]})",
         "application/json"},
    };
    for (const auto& c : kCorpos) {
        const auto resp = post(c.caminho, c.corpo, c.tipo);
        EXPECT_EQ(resp.status, 500) << c.caminho << " " << c.corpo;
        EXPECT_EQ(json::parse(resp.body).at("classname"), "") << resp.body;
    }
    // Bound but refused by the store: a taken id, a text too wide for its column.
    EXPECT_EQ(post("/api/pedido/additem", item_json(3001, 30, 99)).body, kErro);
    EXPECT_EQ(
        post("/api/pedido/incluirpreferencia",
             R"({"iditemmesa":3001,"codmesa":30,"descricao":")" + std::string(61, 'x') + "\"}")
            .body,
        kErro);
    EXPECT_EQ(retrato(), antes);

    // Quotes and SQL in text values are stored as text.
    const std::string obs = R"(x'); delete from arqmesasitens; --)";
    EXPECT_EQ(
        post(
            "/api/pedido/editaritem",
            R"({"idlan":3001,"codmesa":30,"qtdpro":1,"valtot":10,"obs":"x'); delete from arqmesasitens; --"})")
            .body,
        kSucesso);
    EXPECT_EQ(value("select obs from arqmesasitens where id = 3001"), obs);
    // Null members keep their defaults.
    EXPECT_EQ(post("/api/pedido/additem",
                   R"({"id":3003,"codmesa":30,"valtot":null,"obs":null,"codgru":"0001"})")
                  .body,
              kSucesso);
    EXPECT_EQ(value("select valtot::float8 || '/' || obs || '/' || sitlan from arqmesasitens where "
                    "id = 3003"),
              "0//V");
}

// Values no restaurant writes, an item named with another table and a text
// carrying a NUL: each is refused or matches nothing, and nothing is written.
TEST_F(PedidosHttp, NegativeValuesOtherTablesAndNulTextsWriteNothing) {
    ASSERT_EQ(get("/api/pedido/abrirmesa/60/5/ANA").body, kSucesso);
    ASSERT_EQ(get("/api/pedido/abrirmesa/61/5/ANA").body, kSucesso);
    ASSERT_EQ(post("/api/pedido/additem", item_json(6001, 60, 10)).body, kSucesso);
    ASSERT_EQ(post("/api/pedido/additem", item_json(6002, 60, 4)).body, kSucesso);
    const std::string id_adicional = value(
        "insert into arqmesasadicionais (codmesa, iditemmesa, idadicionalitem, nompro, valor)"
        " values (60, 6001, 7, 'BACON', 2.5) returning id");
    ASSERT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 60"), 14);
    const std::string antes = retrato();

    struct Caso {
        const char* metodo;
        std::string caminho;
        std::string corpo;
        int status;
        std::string resposta;  // the body, or for 500 the error object's message
    };
    const std::string nul = R"(Invalid character U+0000 in property )";
    const Caso kCasos[] = {
        {"POST", "/api/pedido/editaritem",
         R"({"idlan":6001,"codmesa":60,"qtdpro":1,"valtot":-500})", 200, std::string(kErro)},
        {"POST", "/api/pedido/editaritem", R"({"idlan":6001,"codmesa":60,"qtdpro":-1,"valtot":10})",
         200, std::string(kErro)},
        {"POST", "/api/pedido/additem", item_json(6003, 60, -5), 200, std::string(kErro)},
        {"POST", "/api/pedido/additem", item_json(6003, 60, 5, -1), 200, std::string(kErro)},
        {"POST", "/api/pedido/incluiradicional",
         R"({"iditemmesa":6001,"idadicionalitem":7,"codmesa":60,"nompro":"BACON","valor":-2.5})",
         200, std::string(kErro)},
        {"GET", "/api/pedido/excluiradicionalitemmesa/6001/" + id_adicional + "/-2.5/60", "", 200,
         std::string(kErro)},
        {"GET", "/api/pedido/excluiritem/61/6001", "", 200, std::string(kSucesso)},
        {"POST", "/api/pedido/editaritem", R"({"idlan":6001,"codmesa":61,"qtdpro":3,"valtot":30})",
         200, std::string(kSucesso)},
        {"POST", "/api/pedido/editaritem",
         R"({"idlan":6001,"codmesa":60,"qtdpro":1,"valtot":10,"obs":"a\u0000b"})", 500,
         nul + R"("obs")"},
        {"POST", "/api/pedido/additem",
         R"({"id":6003,"codmesa":60,"nompro":"PIZZA\u0000 GRANDE","valtot":5})", 500,
         nul + R"("nompro")"},
        {"POST", "/api/pedido/incluirpreferencia",
         R"({"iditemmesa":6001,"codmesa":60,"idpreferenciaitem":3,"descricao":"sem\u0000sal"})",
         500, nul + R"("descricao")"},
        // A path text is no body: the store refuses it whole rather than keep "A".
        {"GET", "/api/pedido/abrirmesa/62/5/A%00B", "", 200, std::string(kErro)},
    };
    for (const auto& c : kCasos) {
        const auto r =
            std::string_view(c.metodo) == "GET" ? get(c.caminho) : post(c.caminho, c.corpo);
        EXPECT_EQ(r.status, c.status) << c.caminho << " " << c.corpo << " " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.resposta) << c.caminho << " " << c.corpo;
        } else {
            const auto erro = json::parse(r.body);
            EXPECT_EQ(erro.at("classname"), "") << r.body;
            EXPECT_EQ(std::string_view(erro.at("message").as_string()), c.resposta) << r.body;
        }
        EXPECT_EQ(retrato(), antes) << c.caminho << " " << c.corpo;
    }
    EXPECT_DOUBLE_EQ(number("select vrtotal from arqmesas where codmesa = 60"), 14);
}

// Opening a table that is open answers as the first opening did and adds no
// row, also when several waiters open it at the same moment.
TEST_F(PedidosHttp, ATableOpenedAgainKeepsItsOneRowAndItsWaiter) {
    ASSERT_EQ(get("/api/pedido/abrirmesa/70/5/ANA").body, kSucesso);
    EXPECT_EQ(get("/api/pedido/abrirmesa/70/6/BIA").body, kSucesso);
    EXPECT_EQ(value("select count(*) from arqmesas where codmesa = 70"), "1");
    EXPECT_EQ(value("select codven || '/' || nomven from arqmesas where codmesa = 70"), "5/ANA");
    EXPECT_EQ(get("/api/pedido/situacaomesa/70").body, R"({"sitmesa":"O"})");

    constexpr int kGarcons = 8;
    std::vector<HttpResponse> respostas(kGarcons);
    std::vector<std::thread> threads;
    threads.reserve(kGarcons);
    for (int g = 0; g < kGarcons; ++g) {
        threads.emplace_back([&respostas, g] {
            respostas[g] =
                dz::test::HttpClient(servidor_->port())
                    .request("GET", "/api/pedido/abrirmesa/71/" + std::to_string(g) + "/G",
                             dz::test::test_user_authorization());
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : respostas) EXPECT_EQ(r.body, kSucesso) << r.status;
    EXPECT_EQ(value("select count(*) from arqmesas where codmesa = 71"), "1");
}

TEST_F(PedidosHttp, ManyDevicesOnOneTableKeepItsTotal) {
    ASSERT_EQ(get("/api/pedido/abrirmesa/40/5/ANA").body, kSucesso);
    constexpr int kDispositivos = 8;
    constexpr int kRodadas = 10;
    std::mutex mutex;
    std::vector<std::string> falhas;
    std::vector<std::thread> threads;
    threads.reserve(kDispositivos);
    for (int d = 0; d < kDispositivos; ++d) {
        threads.emplace_back([&, d] {
            dz::test::HttpClient client(servidor_->port());
            auto conferir = [&](const HttpResponse& resp, const char* o) {
                if (resp.status == 200 && resp.body == kSucesso) return;
                const std::lock_guard lock(mutex);
                falhas.push_back(std::string(o) + " " + std::to_string(resp.status) + " " +
                                 resp.body);
            };
            for (int r = 0; r < kRodadas; ++r) {
                const int id = 40000 + d * 100 + r;
                auto h = dz::test::test_user_authorization();
                h.emplace_back("Content-Type", "application/json");
                conferir(client.request("POST", "/api/pedido/additem", h, item_json(id, 40, 2 + d)),
                         "additem");
                conferir(client.request("POST", "/api/pedido/incluiradicional", h,
                                        R"({"iditemmesa":)" + std::to_string(id) +
                                            R"(,"idadicionalitem":7,"codmesa":40,"valor":0.75})"),
                         "incluiradicional");
                if (r % 3 == 2) {
                    conferir(client.request("GET",
                                            "/api/pedido/excluiritem/40/" + std::to_string(id - 1),
                                            dz::test::test_user_authorization()),
                             "excluiritem");
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(falhas.empty()) << falhas.size() << " failures, first: " << falhas.front();
    const double soma =
        number("select sum(valtot) from arqmesasitens where codmesa = 40 and sitlan = 'V'");
    EXPECT_NEAR(number("select vrtotal from arqmesas where codmesa = 40"), soma, 1e-6);
    EXPECT_EQ(value("select count(*) from arqmesasitens where codmesa = 40"),
              std::to_string(kDispositivos * kRodadas));
}

}  // namespace
