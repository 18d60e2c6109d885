// The audit trail through the real executable: the rows of a small service
// read back from dazavud.audit of its local database, the reason a device
// gives, the writes without a local database or with one that does not
// answer; then the admin page's credential and its JSON and CSV of a day.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"
#include "support/store_seed.hpp"
#include "support/store_session.hpp"

namespace dz::test {
namespace {

PgCluster& pg() { return PgCluster::instance(); }

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kAdminPassword = "adm-Senha#2027";

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

HeaderList admin_authorization(std::string_view password = kAdminPassword) {
    return {{"Authorization", basic_authorization("admin", password)}};
}

// A store with table 12's kitchen printer on NULL (prints nothing, answers as
// printed), and a server on it; its local database the test's own.
class Auditoria : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        local_ = pg().blank_database();
        pg().exec(db_, kNullKitchenSql);
    }

    struct Instance {
        std::uint16_t port = free_port();
        ServerProcess process;
        HttpResponse request(std::string_view method, std::string_view target,
                             std::string_view body = {}, HeaderList extra = {}) {
            HeaderList headers = test_user_authorization();
            if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
            for (auto& h : extra) headers.push_back(std::move(h));
            return HttpClient(port).request(method, target, headers, body);
        }
        HttpResponse admin(std::string_view target,
                           const HeaderList& headers = admin_authorization()) {
            return HttpClient(port).request("GET", target, headers);
        }
    };

    // local: the local database's name ("" for none); the admin password, if any.
    Instance& start(const std::optional<std::string>& local = std::nullopt,
                    std::optional<std::string_view> admin_password = kAdminPassword,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
        server_ = std::make_unique<Instance>();
        for (const auto& [name, value] : env) server_->process.set_env(name, value);
        if (admin_password)
            server_->process.set_env("DAZAVUD_ADMIN_PASSWORD", std::string(*admin_password));
        IniValues values = cluster_settings(db_, server_->port);
        values.database_dbtirvel = local.value_or(local_);
        EXPECT_TRUE(server_->process.start_listening(values, server_->port))
            << server_->process.transcript();
        return *server_;
    }

    std::string audit(std::string_view sql) { return pg().value(local_, sql, "postgres"); }

    // A small service on table 12: open, two items, an edit, a cancel with a
    // reason, the kitchen; the answers in order.
    std::vector<std::string> service(Instance& s, std::string_view obs_101 = "sem sal",
                                     std::string_view obs_102 = "") {
        std::vector<std::string> answers;
        answers.push_back(s.request("GET", "/api/pedido/abrirmesa/12/5/ANA").body);
        answers.push_back(
            s.request("POST", "/api/pedido/additem",
                      R"({"id":101,"codmesa":12,"codgru":"0001","codpro":"000001",)"
                      R"("nompro":"PICANHA","qtdpro":2,"valbai":25,"valtot":50,"preven":25,)"
                      R"("codven":"5","nomven":"ANA"})")
                .body);
        boost::json::object suco{{"id", 102},          {"codmesa", 12},    {"codgru", "0001"},
                                 {"codpro", "000002"}, {"nompro", "SUCO"}, {"qtdpro", 1},
                                 {"valbai", 6},        {"valtot", 6},      {"preven", 6},
                                 {"codven", "7"},      {"nomven", "BETO"}, {"obs", obs_102}};
        answers.push_back(
            s.request("POST", "/api/pedido/additem", boost::json::serialize(suco)).body);
        boost::json::object edit{
            {"idlan", 101}, {"codmesa", 12}, {"qtdpro", 3}, {"valtot", 75}, {"obs", obs_101}};
        answers.push_back(
            s.request("POST", "/api/pedido/editaritem", boost::json::serialize(edit)).body);
        answers.push_back(s.request("GET", "/api/pedido/excluiritem/12/102", {},
                                    {{"X-Motivo", "Cliente%20desistiu%2C%20p%C3%A3o%20frio"}})
                              .body);
        answers.push_back(s.request("GET", "/api/pedido/imprimirpedidocozinha/12").body);
        return answers;
    }

    std::string db_;
    std::string local_;
    std::unique_ptr<Instance> server_;
};

TEST_F(Auditoria, AServiceLeavesOneRowPerWriteWithTheItemBeforeAndAfter) {
    Instance& s = start();
    const auto answers = service(s);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i], kSucesso) << i;

    EXPECT_EQ(audit("select string_agg(concat_ws('|', action, codmesa, item, actor, address,"
                    " codven, nomven, outcome), E'\\n' order by id) from dazavud.audit"),
              "abrir_mesa|12|device|127.0.0.1|5|ANA|" + std::string(kSucesso) +
                  "\n"
                  "incluir_item|12|101|device|127.0.0.1|5|ANA|" +
                  std::string(kSucesso) +
                  "\n"
                  "incluir_item|12|102|device|127.0.0.1|7|BETO|" +
                  std::string(kSucesso) +
                  "\n"
                  // The edit and the cancel name no waiter: the item's own is kept.
                  "editar_item|12|101|device|127.0.0.1|5|ANA|" +
                  std::string(kSucesso) +
                  "\n"
                  "cancelar_item|12|102|device|127.0.0.1|7|BETO|" +
                  std::string(kSucesso) + "\n" + "imprimir_cozinha|12|device|127.0.0.1|" +
                  answers.back());
    // The edit: what the store held inside the write's transaction, and what it wrote.
    EXPECT_EQ(audit("select concat_ws('|', antes->>'nompro', antes->>'qtdpro', antes->>'obs',"
                    " antes->>'valtot', depois->>'nompro', depois->>'qtdpro', depois->>'obs',"
                    " depois->>'valtot') from dazavud.audit where action = 'editar_item'"),
              "PICANHA|2||50|PICANHA|3|sem sal|75");
    // The cancel: the item as it was, the reason decoded, no "after".
    EXPECT_EQ(audit("select concat_ws('|', antes->>'codpro', antes->>'nompro',"
                    " antes->>'qtdpro', antes->>'valtot', depois is null, reason)"
                    " from dazavud.audit where action = 'cancelar_item'"),
              "000002|SUCO|1|6|t|Cliente desistiu, pão frio");
    EXPECT_EQ(audit("select count(distinct instance) || ' ' || count(*) filter (where reason is"
                    " null) from dazavud.audit"),
              "1 5");
}

// Writes at once, on a local pool of one connection, while the trail's table
// is locked: each answers within its bound, and once the lock goes every row
// is written, many to a transaction; a row the local database refuses (here a
// check of the test's own) costs only itself.
TEST_F(Auditoria, WritesAtOnceShareOneConnectionAndARefusedRowCostsOnlyItself) {
    Instance& s = start(std::nullopt, kAdminPassword, {{"DAZAVUD_LOCALDB_POOL_SIZE", "1"}});
    ASSERT_EQ(s.request("GET", "/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    audit("alter table dazavud.audit add constraint refused_here check (reason <> 'recusada')");
    StoreSession lock(local_, "postgres");
    lock.exec("begin; lock table dazavud.audit in access exclusive mode");
    constexpr int kWrites = 40;
    std::vector<std::string> answers(kWrites);
    std::vector<std::thread> writers;
    writers.reserve(kWrites);
    for (int i = 0; i < kWrites; ++i) {
        writers.emplace_back([&, i] {
            const std::string id = std::to_string(200 + i);
            answers[static_cast<std::size_t>(i)] =
                s.request("POST", "/api/pedido/additem",
                          R"({"id":)" + id +
                              R"(,"codmesa":12,"codgru":"0001","codpro":"000002","nompro":"SUCO",)"
                              R"("qtdpro":1,"valbai":6,"valtot":6,"preven":6,"codven":"5",)"
                              R"("nomven":"ANA"})",
                          {{"X-Motivo", i == 17 ? "recusada" : "ok"}})
                    .body;
        });
    }
    for (auto& t : writers) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, kSucesso);
    lock.exec("rollback");

    const auto rows = [&] {
        return audit("select count(*) from dazavud.audit where action = 'incluir_item'");
    };
    for (int i = 0; i < 100 && rows() != std::to_string(kWrites - 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rows(), std::to_string(kWrites - 1));
    EXPECT_EQ(audit("select count(*) from dazavud.audit where item = 217"), "0");
    const std::string metrics = HttpClient(s.port).request("GET", "/metrics").body;
    EXPECT_NE(metrics.find("\ndazavud_audit_rows_lost_total 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(pg().value(db_, "select count(*) from arqmesasitens where id >= 200"),
              std::to_string(kWrites));
}

// A reason that is not percent-encoded UTF-8 of at most 200 characters is
// refused before the write: the item stays, and no row is written.
// A signed-in waiter is the actor, and a printed item's cancellation says
// whether a manager approved it and who.
TEST_F(Auditoria, TheSignedInWaiterActsAndTheManagerWhoApprovedIsRecorded) {
    pg().exec(
        db_,
        "insert into arqven (codven, nomven) values ('001', 'ANA VENDEDORA');"
        "insert into arqusuarios (codusu, nomusu, senusu, usubloq, acessomobile, ususuper, codven)"
        " values (5, 'ANA', 'Ana-1234', 'N', 'S', 'N', '001'),"
        " (13, 'GIL', 'Gil-9876', 'N', 'S', 'S', null);"
        "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
        " (12, '2024-03-05', '19:00:00', 'O');"
        "insert into arqmesasitens (id, idlan, codmesa, nompro, qtdpro, valbai, valtot,"
        " sitlan, nomven, horite, impresso) values"
        " (1, 1, 12, 'PIZZA', 2, 7.5, 15, 'V', 'BETO', '19:05:00', 'S')");
    Instance& s = start(std::nullopt, kAdminPassword, {{"DAZAVUD_MANAGER_APPROVAL", "required"}});
    const auto signed_in =
        s.request("POST", "/api/garcom/entrar", R"({"codusu":5,"senha":"Ana-1234"})");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string token(boost::json::parse(signed_in.body).at("token").as_string());
    const HeaderList waiter{{"X-Garcom-Token", token}};
    EXPECT_EQ(s.request("GET", "/api/pedido/excluiritem/12/1", {}, waiter).body,
              R"({"mensagem":"ERRO"})");
    HeaderList approved = waiter;
    approved.emplace_back("X-Gerente", "Basic " + base64("13:Gil-9876"));
    EXPECT_EQ(s.request("GET", "/api/pedido/excluiritem/12/1", {}, approved).body, kSucesso);
    EXPECT_EQ(audit("select string_agg(concat_ws('|', action, actor, actor_name, codven, nomven,"
                    " detail, outcome),"
                    " E'\\n' order by id) from dazavud.audit where action = 'cancelar_item'"),
              "cancelar_item|5|ANA|001|ANA VENDEDORA|recusado: sem aprovação de gerente|"
              "{\"mensagem\":\"ERRO\"}\n"
              "cancelar_item|5|ANA|001|ANA VENDEDORA|aprovado pelo gerente 13|" +
                  std::string(kSucesso));
}

TEST_F(Auditoria, AMalformedReasonIsRefusedAndNothingIsWritten) {
    Instance& s = start();
    ASSERT_EQ(s.request("GET", "/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    pg().exec(db_,
              "insert into arqmesasitens (id, codmesa, nompro, qtdpro, valtot, sitlan)"
              " values (9, 12, 'SUCO', 1, 6, 'V')");
    struct Case {
        const char* name;
        std::string reason;
        const char* says;
    };
    const Case cases[] = {
        {"escape without digits", "troca%2", "two hexadecimal digits"},
        {"escape not hexadecimal", "troca%ZZ", "two hexadecimal digits"},
        {"raw UTF-8 in the header", "p\xC3\xA3o", "only printable ASCII"},
        {"invalid UTF-8 once decoded", "p%C3%28o", "not valid UTF-8"},
        {"a control character", "linha%0Aoutra", "control character"},
        {"201 characters", std::string(201, 'a'), "longer than 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r =
            s.request("GET", "/api/pedido/excluiritem/12/9", {}, {{"X-Motivo", c.reason}});
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    }
    EXPECT_EQ(pg().value(db_, "select sitlan from arqmesasitens where id = 9"), "V");
    EXPECT_EQ(audit("select count(*) from dazavud.audit where action = 'cancelar_item'"), "0");
    // 200 characters, each two bytes, blanks around trimmed: recorded.
    std::string longest;
    for (int i = 0; i < 200; ++i) longest += "%C3%A3";
    EXPECT_EQ(
        s.request("GET", "/api/pedido/excluiritem/12/9", {}, {{"X-Motivo", "  " + longest}}).body,
        kSucesso);
    EXPECT_EQ(audit("select char_length(reason) from dazavud.audit where action = 'cancelar_item'"),
              "200");
}

// Without a local database the writes answer as they always did, the console
// says once that the trail is off, and the admin page says why it has nothing.
TEST_F(Auditoria, WithoutALocalDatabaseTheWritesAnswerAsBefore) {
    Instance& s = start("");
    const auto answers = service(s);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i], kSucesso) << i;
    EXPECT_EQ(pg().value(db_,
                         "select string_agg(id || sitlan || qtdpro::text || coalesce(obs,"
                         " ''), ',' order by id) from arqmesasitens"),
              "101V3.0000sem sal,102C1.0000");
    const HttpResponse page = s.admin("/admin/api/auditoria");
    EXPECT_EQ(page.status, 503);
    EXPECT_NE(page.body.find("banco de dados local"), std::string::npos) << page.body;
    EXPECT_EQ(s.process.stop(), 0);
    EXPECT_EQ(occurrences(s.process.output(), "The audit trail is off"), 1U) << s.process.output();
}

// A local database that does not answer: the writes answer as before, every
// lost row is counted, and the log says so once for the whole outage.
TEST_F(Auditoria, RowsLostWhileTheLocalDatabaseIsAwayAreCountedAndLoggedOnce) {
    Instance& s = start("DZ_NO_SUCH_AUDIT_DATABASE");
    const auto answers = service(s);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i], kSucesso) << i;
    const std::string metrics = HttpClient(s.port).request("GET", "/metrics").body;
    EXPECT_NE(metrics.find("\ndazavud_audit_rows_lost_total 6\n"), std::string::npos) << metrics;
    EXPECT_EQ(s.process.stop(), 0);
    EXPECT_EQ(
        occurrences(read_all(s.process.folder() / "dazavud.log"), "The audit trail is losing rows"),
        1U);
}

TEST_F(Auditoria, TheAdminPageOpensWithTheAdminCredentialOnly) {
    Instance& s = start();
    const std::string device = basic_authorization(kTestHttpUser, kTestHttpPassword);
    // A device session cookie, which opens /api without a password.
    const HttpResponse api = s.request("GET", "/api/usuarios");
    ASSERT_EQ(api.status, 200);
    std::string cookie = api.header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    struct Case {
        const char* name;
        HeaderList headers;
        int status;
    };
    const Case cases[] = {
        {"no credential", {}, 401},
        {"wrong password", admin_authorization("adm-senha#2027"), 401},
        {"another user with the admin password",
         {{"Authorization", basic_authorization("varentis", kAdminPassword)}},
         401},
        {"the device credential", {{"Authorization", device}}, 401},
        {"the device's session", {{"Cookie", cookie}}, 401},
        {"the admin credential", admin_authorization(), 200},
    };
    for (const char* target : {"/admin/", "/admin/admin.js", "/admin/api/auditoria"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target) + ": " + c.name);
            const HttpResponse r = s.admin(target, c.headers);
            EXPECT_EQ(r.status, c.status);
            if (c.status == 401) {
                EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Dazavud Admin\"");
                EXPECT_EQ(r.body.find("<script"), std::string::npos);
            }
        }
    }
    const HttpResponse page = s.admin("/admin/");
    EXPECT_NE(page.body.find("Auditoria do dia"), std::string::npos);
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(s.admin("/admin").header("Location"), "/admin/");
    // The admin credential never opens the API.
    EXPECT_EQ(HttpClient(s.port).request("GET", "/api/usuarios", admin_authorization()).status,
              401);
    // The password is never written down.
    EXPECT_EQ(s.process.stop(), 0);
    EXPECT_EQ(read_all(s.process.folder() / "dazavud.log").find(kAdminPassword), std::string::npos);
}

TEST_F(Auditoria, WithoutAnAdminPasswordThePageIsOff) {
    Instance& s = start(std::nullopt, std::nullopt);
    for (const HeaderList& headers :
         {HeaderList{}, admin_authorization(""),
          HeaderList{{"Authorization", basic_authorization(kTestHttpUser, kTestHttpPassword)}}}) {
        const HttpResponse r = s.admin("/admin/", headers);
        EXPECT_EQ(r.status, 503);
        EXPECT_NE(r.body.find("DAZAVUD_ADMIN_PASSWORD"), std::string::npos) << r.body;
    }
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

TEST_F(Auditoria, TheDayAsJsonAndAsCsvWithNotesQuotedAndFormulasDefused) {
    Instance& s = start();
    const std::string tricky = "sem sal, \"bem\" passado\nobrigado";
    const std::string formula = "=HYPERLINK(\"http://exemplo\")";
    service(s, tricky, formula);

    const std::string day = today();
    const HttpResponse all = s.admin("/admin/api/auditoria?dia=" + day);
    ASSERT_EQ(all.status, 200) << all.body;
    const auto json = boost::json::parse(all.body).as_object();
    EXPECT_EQ(json.at("dia").as_string(), day);
    EXPECT_EQ(json.at("linhas").as_array().size(), 6U);
    // Totals per waiter: ANA opened, added and edited; BETO's item was cancelled.
    EXPECT_EQ(boost::json::serialize(json.at("garcons")),
              R"([{"codven":"","nomven":"","acoes":1,"cancelamentos":0,"alteracoes":0,)"
              R"("valor_cancelado":0},{"codven":"5","nomven":"ANA","acoes":3,)"
              R"("cancelamentos":0,"alteracoes":1,"valor_cancelado":0},)"
              R"({"codven":"7","nomven":"BETO","acoes":2,"cancelamentos":1,"alteracoes":0,)"
              R"("valor_cancelado":6}])");

    struct Filtered {
        std::string query;
        std::vector<std::string> actions;
    };
    const Filtered filters[] = {
        {"&garcom=7", {"incluir_item", "cancelar_item"}},
        {"&acao=cancelar_item", {"cancelar_item"}},
        {"&garcom=5&acao=editar_item", {"editar_item"}},
        {"&garcom=9", {}},
    };
    for (const Filtered& f : filters) {
        SCOPED_TRACE(f.query);
        const HttpResponse r = s.admin("/admin/api/auditoria?dia=" + day + f.query);
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::string> actions;
        const boost::json::value parsed = boost::json::parse(r.body);
        for (const auto& row : parsed.at("linhas").as_array())
            actions.emplace_back(row.at("acao").as_string());
        EXPECT_EQ(actions, f.actions);
    }
    const auto cancel =
        boost::json::parse(s.admin("/admin/api/auditoria?dia=" + day + "&acao=cancelar_item").body);
    const auto& row = cancel.at("linhas").at(0);
    EXPECT_EQ(row.at("motivo").as_string(), "Cliente desistiu, pão frio");
    EXPECT_EQ(row.at("antes").at("obs").as_string(), formula);
    EXPECT_TRUE(row.at("depois").is_null());

    const HttpResponse csv = s.admin("/admin/api/auditoria.csv?dia=" + day);
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.header("Content-Type"), "text/csv;charset=utf-8;header=present");
    EXPECT_EQ(csv.header("Content-Disposition"),
              "attachment; filename=\"auditoria-" + day + ".csv\"");
    EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBF"
                             "Data,Hora,Código do garçom,Garçom,Ação,",
                             0),
              0U);
    EXPECT_EQ(occurrences(csv.body, "\r\n"), 7U);  // the header and six rows
    // The edit's row: the note after it, quoted, its quotes doubled, its line
    // end kept inside the field.
    EXPECT_NE(csv.body.find(",editar_item,12,101,PICANHA,2,3,,\"sem sal, \"\"bem\"\" passado\n"
                            "obrigado\",50,75,,,"),
              std::string::npos)
        << csv.body;
    // The cancel's: the note a spreadsheet would run, shown as text.
    EXPECT_NE(csv.body.find(",cancelar_item,12,102,SUCO,1,,\"'=HYPERLINK(\"\"http://exemplo\"\")"
                            "\",,6,,,\"Cliente desistiu, pão frio\","),
              std::string::npos)
        << csv.body;
    EXPECT_EQ(
        occurrences(s.admin("/admin/api/auditoria.csv?dia=" + day + "&garcom=7").body, "\r\n"), 3U);

    struct Refused {
        const char* query;
        int status;
        const char* says;
    };
    const Refused refused[] = {
        {"?dia=2027-02-30", 400, "Dia inválido"},
        {"?dia=ontem", 400, "Dia inválido"},
        {"?dia="
         "2027-01-02%2",
         400, "malformado"},
        {"?acao=apagar_tudo", 400, "Ação desconhecida"},
        {"?garcom=123456789012345678901", 400, "longo demais"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.query);
        for (const char* route : {"/admin/api/auditoria", "/admin/api/auditoria.csv"}) {
            const HttpResponse answer = s.admin(std::string(route) + r.query);
            EXPECT_EQ(answer.status, r.status);
            EXPECT_NE(answer.body.find(r.says), std::string::npos) << answer.body;
        }
    }
}

}  // namespace
}  // namespace dz::test
