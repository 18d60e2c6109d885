// The catalogue, user, seller and system parameter routes through the real
// executable, with Basic authentication, against the demo restaurant.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "data/UFuncoes.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace {

namespace json = boost::json;
using dz::test::HttpResponse;

using Servidor = dz::test::StoreServer;

json::value corpo(const HttpResponse& r) { return json::parse(r.body); }

// Checks the error in the status line and again in the JSON error object. EXPECT does not stop, so
// the body is parsed even after a wrong status; a body that is not JSON then throws, which gtest
// also counts as a failure.
void espera_erro(const HttpResponse& r, const std::string& classname) {
    EXPECT_EQ(r.status, 500) << r.body;
    const auto v = corpo(r);
    EXPECT_EQ(v.at("classname"), classname.c_str()) << r.body;
    EXPECT_EQ(v.at("statuscode").to_number<int>(), 500);
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
}

// One server process and one demo database serve the whole suite. That works because the tests
// send GET requests that read, so none depends on what another left behind.
class CatalogoHttp : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The key goes into the test process, which is separate from the server:
        // ListarProdutosByEncipheredNameOrByCodes calls CifrarTexto here and needs a key to
        // encipher with.
        dz::data::install_cipher_key(dz::test::kTestCipherKey);
        servidor_ = std::make_unique<Servidor>(dz::test::PgCluster::instance().demo_database());
    }
    static void TearDownTestSuite() { servidor_.reset(); }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so a server that did not start
        // shows its transcript instead of a series of failed connections.
        ASSERT_TRUE(servidor_->listening()) << servidor_->process().transcript();
    }
    static HttpResponse get(const std::string& path) { return servidor_->get(path); }

    static std::unique_ptr<Servidor> servidor_;
};
std::unique_ptr<Servidor> CatalogoHttp::servidor_;

TEST_F(CatalogoHttp, RoutesNeedBasicAuthentication) {
    // A bare client, because get() goes through StoreServer, whose requests get past
    // authentication.
    dz::test::HttpClient client(servidor_->port());
    EXPECT_EQ(client.request("GET", "/api/produtos/grupos").status, 401);
}

TEST_F(CatalogoHttp, GetUsuariosListsEveryUserWithAllMembers) {
    const auto r = get("/api/usuarios");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
    // Held by value: a reference would dangle once the temporary from corpo() is gone.
    const auto a = corpo(r).as_array();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].at("codusu").to_number<int>(), 1);
    EXPECT_EQ(a[1].at("nomven"), "ANA");
    EXPECT_EQ(a[1].at("senusu"), "1234");
    for (const auto& u : a) {
        EXPECT_EQ(u.as_object().size(), 35u);
        // The list leaves idmotorista and nommot at 0 and empty for all four users, while the
        // single record of user 7 below has them filled in.
        EXPECT_EQ(u.at("idmotorista").to_number<int>(), 0);
        EXPECT_EQ(u.at("nommot"), "");
    }
    EXPECT_EQ(a[3].at("nomusu"), "JOÃO");
}

TEST_F(CatalogoHttp, GetUsuarioAnswersOneRecord) {
    const auto r = get("/api/usuario/7");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto v = corpo(r);
    EXPECT_EQ(v.as_object().size(), 35u);
    EXPECT_EQ(v.at("codusu").to_number<int>(), 7);
    EXPECT_EQ(v.at("idmotorista").to_number<int>(), 1);
    EXPECT_EQ(v.at("nommot"), "JOÃO ENTREGAS");
    EXPECT_EQ(v.at("blqfechavenda"), true);
    // Unknown code: a record of initial values.
    const auto vazio = corpo(get("/api/usuario/999"));
    EXPECT_EQ(vazio.at("codusu").to_number<int>(), 0);
    EXPECT_EQ(vazio.at("nomusu"), "");
}

TEST_F(CatalogoHttp, GetUsuarioWithACodeThatIsNoIntegerFails) {
    espera_erro(get("/api/usuario/abc"), "EConvertError");
    // GetUsuario is tried before GetVendedor and takes "vendedor" as its code.
    espera_erro(get("/api/usuario/vendedor"), "EConvertError");
}

TEST_F(CatalogoHttp, GetVendedorAnswersTheSellerText) {
    auto r = get("/api/usuario/vendedor/2");
    ASSERT_EQ(r.status, 200);
    // Comparing the raw text also fixes the zero padding (2 becomes "002") and the order of the
    // members. An unknown seller gives status 200 with an empty body, which corpo() could not
    // parse.
    EXPECT_EQ(r.body, R"({"codven":"002","nomven":"BRUNO"})");
    r = get("/api/usuario/vendedor/9");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
}

TEST_F(CatalogoHttp, GetParametroSistemaAnswersTheRecord) {
    const auto r = get("/api/parametro/sistema");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto v = corpo(r);
    EXPECT_EQ(v.as_object().size(), 34u);
    EXPECT_EQ(v.at("xnomempresa"), "RESTAURANTE SABOR DA CASA LTDA");
    EXPECT_EQ(v.at("xqtdmesasrest").to_number<int>(), 30);
    EXPECT_EQ(v.at("xdavarredondapar"), "");
}

TEST_F(CatalogoHttp, GetGruposListsSellableGroups) {
    const auto r = get("/api/produtos/grupos");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto a = corpo(r).as_array();
    EXPECT_EQ(a.size(), 4u);
    // The count alone would still pass if INSUMOS stood in for one of the sellable groups.
    for (const auto& g : a) EXPECT_NE(g.at("nomgru"), "INSUMOS");
}

TEST_F(CatalogoHttp, GetProdutosWithAndWithoutAFilter) {
    auto r = get("/api/produtos/produtos/");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(corpo(r).as_array().size(), 11u);
    // codgru = '0002' and preven < 20, blanks and angle brackets percent-encoded.
    r = get("/api/produtos/produtos/codgru%20=%20'0002'%20and%20preven%20%3C%2020");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto a = corpo(r).as_array();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].at("nompro"), "MISTO QUENTE");
    EXPECT_EQ(a[0].at("prod"), "Grupo: 0002 Produto: 000012");
    // A quote inside a literal is data.
    r = get("/api/produtos/produtos/nompro%20=%20'X''%20or%20''1''=''1'");
    // Decoded, the filter is nompro = 'X'' or ''1''=''1', a single literal whose doubled quotes
    // stand for quotes inside it. No product has that name, so the body is empty; had the literal
    // ended early, the "or" would have matched all 11 products.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
}

TEST_F(CatalogoHttp, GetProdutosRefusesAFilterOutsideTheLanguage) {
    espera_erro(get("/api/produtos/produtos/id=1;delete%20from%20arqest"), "EFiltroInvalido");
    espera_erro(get("/api/produtos/produtos/senusu='1'"), "EFiltroInvalido");
    // Nothing was deleted.
    EXPECT_EQ(corpo(get("/api/produtos/produtos/")).as_array().size(), 11u);
}

// A literal the store will not take for its column: the store's class name, and
// a message that names the filter, not the store's own text.
TEST_F(CatalogoHttp, GetProdutosWithALiteralTheStoreRefusesSaysTheFilterIsNotValid) {
    const auto r = get("/api/produtos/produtos/preven%20=%20'abc'");
    espera_erro(r, "EDatabaseError");
    const std::string message(corpo(r).at("message").as_string());
    // rfind with position 0 is a prefix test: the message goes on after the parenthesis with text
    // that is not fixed here.
    EXPECT_EQ(message.rfind("Filtro inválido: o banco de dados não aceitou um valor ou um nome "
                            "dele (ocorrência ",
                            0),
              0U)
        << message;
    EXPECT_EQ(r.body.find("invalid input syntax"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("numeric"), std::string::npos) << r.body;
}

TEST_F(CatalogoHttp, ListarProdutosByEncipheredNameOrByCodes) {
    // Codes 9 and 9 do not narrow the search when a name is given: both products matching X- come
    // back. With the name segment empty, as in the next request, the codes decide, and 2 and 12
    // match 0002 and 000012 without padding.
    auto r = get("/api/produtos/listarprodutos/" + dz::data::CifrarTexto("C", "X-") + "/9/9");
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = corpo(r).as_array();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].at("nomgru"), "LANCHES");
    r = get("/api/produtos/listarprodutos//2/12");
    ASSERT_EQ(r.status, 200) << r.body;
    a = corpo(r).as_array();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].at("nompro"), "MISTO QUENTE");
    EXPECT_LE(corpo(get("/api/produtos/listarprodutos///")).as_array().size(), 10u);
    espera_erro(get("/api/produtos/listarprodutos/ZZZZ//"), "EConvertError");
}

// An empty store: lists answer an empty body, the user list [].
TEST(CatalogoHttpVazio, EmptyStoreAnswersEmptyBodiesAndAnEmptyUserList) {
    // This test starts a server on a database of its own, stopped when the test ends. Its suite
    // name differs because gtest does not allow TEST and TEST_F in one suite.
    Servidor servidor(dz::test::PgCluster::instance().fresh_database());
    ASSERT_TRUE(servidor.listening()) << servidor.process().transcript();
    for (const char* path : {"/api/produtos/grupos", "/api/produtos/produtos/",
                             "/api/produtos/listarprodutos///", "/api/usuario/vendedor/1"}) {
        const auto r = servidor.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "") << path;
    }
    EXPECT_EQ(servidor.get("/api/usuarios").body, "[]");
    const auto p = json::parse(servidor.get("/api/parametro/sistema").body);
    EXPECT_EQ(p.at("xnomempresa"), "");
    EXPECT_EQ(p.at("xqtdmesasrest").to_number<int>(), 0);
}

}  // namespace
