// Holds docs/openapi.yaml to the server's real answers. Every documented
// operation is called on the real executable over loopback (the demo
// restaurant, an empty store and a store that cannot be reached): its answers
// with data, its empty lists, its failure texts and error objects, and the
// pipeline's own 401, 404, 413 and 503. Two other back offices
// (tests/api/stores: one with columns of its own, one with only those the
// server needs) answer an order's writes and every list on their tables. Each answer is recorded
// with the request that got it, and tests/api/contract_validate.py checks them all against the
// document (status listed, media type, JSON Schema of the body, documented headers), listing every
// mismatch.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/uWebDazavud.hpp"
#include "print/machine_name.hpp"
#include "support/event_stream.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"
#include "web/HttpServer.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// call() compares bodies byte by byte, so these texts fix the spacing as well as the message. Both
// come with status 200: a write that fails on its data answers ERRO, not an HTTP error.
constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";
constexpr std::string_view kJson = "application/json";

// The build passes the source directory in as a macro, so the validator, the document and the
// store fixtures are found whatever the working directory is.
const std::string kSourceDir = DAZAVUD_SOURCE_DIR;

// Operations whose path has no value: no path value can make them miss their route.
const std::set<std::string> kWithoutPathValues = {"Index",
                                                  "GetUsuarios",
                                                  "GetParametroSistema",
                                                  "GetGrupos",
                                                  "AddItem",
                                                  "EditarItem",
                                                  "IncluirAdicional",
                                                  "IncluirPreferencia",
                                                  "GetPedidos",
                                                  "DescribeServer",
                                                  "DescribePlatform",
                                                  "ServerConfig",
                                                  "Entrar",
                                                  "Renovar",
                                                  "Sair",
                                                  "CozinhaEstacoes",
                                                  "CozinhaPronto",
                                                  "CozinhaVoltar",
                                                  "CozinhaRiscar",
                                                  "Eventos"};

// A request that can be sent again. ApiContract keeps the first one of each operation in first_
// and repeats it in the pipeline, shutdown and unreachable-store checks. The operation must be a
// name the document has, since the validator refuses an unknown one.
struct Call {
    std::string operation;
    std::string method;
    std::string target;
    std::string body;
    // May be left empty: call() then fills in JSON if there is a body and sends no Content-Type if
    // there is none.
    std::string content_type;  // of the body
};

// Runs a program through the shell; its exit status and everything it wrote.
std::pair<int, std::string> run_captured(const std::string& command) {
    std::string out;
    // Standard error is joined to standard output so that a Python traceback ends up in the
    // report. The redirection is appended to the text, so it covers a single command, not a list
    // of them.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot run " + command};
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Read to the end before pclose: a child that fills the pipe would otherwise block while the
    // parent waits for it to exit.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A child ended by a signal has no exit status. It gives -1, which matches neither the 0 nor
    // the 1 that the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes keep the shell from splitting or expanding the text. The text must not hold a
// single quote itself, which would end the quoting.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A file that cannot be opened gives an empty string, not an error, so a wrong fixture name shows
// up later, as missing tables.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A back office whose tables are a fixture of tests/api/stores, not db/schema.sql.
struct BackOffice {
    std::string label;
    std::string db;
    // Optional because the database has to be created and filled before the server is started on
    // it.
    std::optional<StoreServer> server;
};

// Runs the validator on the answers; its exit status and report.
std::pair<int, std::string> validate(const json::array& answers, const std::string& name) {
    // The process id keeps parallel runs apart, and the name keeps apart the answers of the two
    // tests that call the validator.
    const fs::path file = fs::temp_directory_path() /
                          ("dz-contract-" + name + "-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the validator opens it; a named stream would still hold data in its buffer.
    std::ofstream(file, std::ios::binary) << json::serialize(answers);
    auto result =
        run_captured("/usr/bin/python3 " + quoted(kSourceDir + "/tests/api/contract_validate.py") +
                     " " + quoted(kSourceDir + "/docs/openapi.yaml") + " " + quoted(file.string()));
    fs::remove(file);
    return result;
}

// Turns one exchange into the object that the validator reads, so the member names here are a
// contract with contract_validate.py. The label travels as "case" and comes back in brackets in
// the report.
json::object record(const Call& call, const std::string& label, const HttpResponse& r) {
    // A list of pairs, not an object, so that a header sent twice is kept twice and the order
    // stays as received.
    json::array headers;
    for (const auto& [name, value] : r.headers) headers.push_back(json::array{name, value});
    return {{"operation", call.operation},
            {"method", call.method},
            {"target", call.target},
            {"case", label},
            {"request_body", call.body},
            {"request_content_type", call.content_type},
            {"status", r.status},
            {"headers", std::move(headers)},
            {"body", r.body}};
}

// Starts five servers: the demo restaurant, an empty store, one without a database, and two on
// tables of their own. Calls go through call(), which checks the answer, adds it to answers_ and
// remembers the first request of each operation in first_. The later sweeps feed on first_, and
// the validator judges answers_ at the end, so the helpers are bound to that order.
class ApiContract : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& pg = PgCluster::instance();
        printer_dir_ = fs::temp_directory_path() / ("dz-contract-" + std::to_string(::getpid()));
        fs::create_directories(printer_dir_);
        demo_db_ = pg.demo_database();
        // Sends both printers to files in printer_dir_, so that the printing routes can succeed
        // without a device: the kitchen printer by a plain path, the bill printer with a FILE:
        // prefix. The sistemaos row takes this machine's name because the bill printer is set per
        // machine.
        pg.exec(demo_db_,
                "update sistema set xportaimpcozinha = " +
                    sql_literal((printer_dir_ / "cozinha.txt").string()) +
                    "; update sistemaos set xnommaq = " + sql_literal(print::NomeMaquina()) +
                    ", porta_imp_cupom_nao_fiscal = " +
                    sql_literal("FILE:" + (printer_dir_ / "conferencia.txt").string()));
        // Started after the update, so the server cannot have read the printer settings from
        // before it.
        demo_.emplace(demo_db_);
        empty_.emplace(pg.fresh_database());
        // A database that does not exist: every statement fails to connect.
        unreachable_.emplace("dz_contract_no_such_database");
        // The unreachable server has to listen as well: a missing database shows in its answers,
        // not as a failed start.
        for (auto* s : {&*demo_, &*empty_, &*unreachable_})
            ASSERT_TRUE(s->listening()) << s->process().transcript();
        for (auto& [office, fixture] :
             {std::pair{&other_, "other_columns.sql"}, std::pair{&needed_, "needed_columns.sql"}}) {
            // A blank database has no tables, so the fixture script alone decides which columns
            // the server finds.
            office->db = pg.blank_database();
            pg.exec(office->db, read_text(fs::path(kSourceDir) / "tests/api/stores" / fixture));
            office->server.emplace(office->db);
            ASSERT_TRUE(office->server->listening()) << office->server->process().transcript();
        }
    }
    void TearDown() override { fs::remove_all(printer_dir_); }

    // One call on a server: the answer is recorded, and its status (and body,
    // where given) must be the one the case was written for.
    HttpResponse call(StoreServer& server, Call c, int status, const std::string& label,
                      std::optional<std::string_view> body = std::nullopt,
                      HeaderList headers = {}) {
        // A body without a content type is sent as JSON. A case that sets its own, such as
        // text/plain, keeps it. The parameter is a copy, so the caller's Call stays unchanged and
        // can be reused.
        if (!c.body.empty() && c.content_type.empty()) c.content_type = kJson;
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        auto r = server.request(c.method, c.target, headers, c.body);
        // EXPECT, not ASSERT: after a wrong status the answer is still recorded and the remaining
        // cases still run, so one run lists all the mismatches.
        EXPECT_EQ(r.status, status) << c.operation << " " << c.target << " [" << label << "]\n"
                                    << r.body;
        if (body) {
            EXPECT_EQ(r.body, *body) << c.operation << " " << c.target << " [" << label << "]";
        }
        answers_.push_back(record(c, label, r));
        // Keeps the first request of each operation and must come last, because it moves c away.
        // The choice matters later: that request is sent to the unreachable store and must get
        // 500, so the first call of an operation that is not skipped there must be one that gets
        // as far as the store. Extra headers are not kept, so a repeat carries no token and no
        // Idempotency-Key.
        if (first_.count(c.operation) == 0) first_.emplace(c.operation, std::move(c));
        return r;
    }
    HttpResponse get(StoreServer& server, const std::string& operation, const std::string& target,
                     int status, const std::string& label,
                     std::optional<std::string_view> body = std::nullopt) {
        return call(server, {operation, "GET", target, {}, {}}, status, label, body);
    }
    HttpResponse post(StoreServer& server, const std::string& operation, const std::string& target,
                      const std::string& json_body, int status, const std::string& label,
                      std::optional<std::string_view> body = std::nullopt) {
        return call(server, {operation, "POST", target, json_body, {}}, status, label, body);
    }
    // Reads the demo database directly, to show what a write really did where its answer says
    // SUCESSO even when nothing matched.
    std::string demo_value(const std::string& sql) {
        return PgCluster::instance().value(demo_db_, sql);
    }

    // The pipeline's own answers, asked with each operation's first request.
    void pipeline_answers() {
        int n = 0;
        for (const auto& [operation, c] : first_) {
            static const std::array<const char*, 3> kAccept = {"", "application/json", "text/html"};
            // The Accept header rotates through none, JSON and HTML. The map is sorted by
            // operation name, so the first operation sends none, the second JSON, the third HTML,
            // the fourth none again. Each operation is tried with one of the three, always the
            // same one as long as the set of operations does not change.
            const std::string accept = kAccept[n++ % kAccept.size()];
            HeaderList headers;
            if (!accept.empty()) headers.emplace_back("Accept", accept);

            // A client without an Authorization header. The request also leaves out the body, even
            // for a POST, since the refusal must not depend on it.
            HttpClient anonymous(demo_->port());
            expect_pipeline(c, "401 without credentials, Accept " + accept,
                            anonymous.request(c.method, c.target, headers), 401);

            if (kWithoutPathValues.count(operation) == 0) {
                Call missed = c;
                // Replaces the last path segment with a value the route does not match:
                // /api/pedido/abrirmesa/12/5/ANA becomes /api/pedido/abrirmesa/12/5/a~b.
                // Operations in kWithoutPathValues are left out because their last segment is part
                // of the route, and changing it would ask for a different path altogether.
                missed.target = c.target.substr(0, c.target.rfind('/') + 1) + "a~b";
                auto with_auth = test_user_authorization();
                // Credentials are needed here, or the request would end at 401 before the route is
                // looked up.
                with_auth.insert(with_auth.end(), headers.begin(), headers.end());
                HttpClient client(demo_->port());
                expect_pipeline(missed, "404 for a value holding ~, Accept " + accept,
                                client.request(c.method, missed.target, with_auth), 404);
            }

            // A browser's request from another site's page, refused under /api before routing.
            if (c.target.rfind("/api/", 0) == 0) {
                // The prefix has a closing slash, so Index, whose path is /api alone, is not
                // tried, nor are the /system routes. Valid credentials are sent so that the 403
                // can only come from the Sec-Fetch-Site header.
                auto cross_site = test_user_authorization();
                cross_site.emplace_back("Sec-Fetch-Site", "cross-site");
                HttpClient client(demo_->port());
                expect_pipeline(c, "403 from another site's page",
                                client.request(c.method, c.target, cross_site), 403);
            }

            HttpClient big(demo_->port());
            // Written by hand because the request stops after its headers: it declares 5 * 1024 *
            // 1024 + 1 = 5242881 bytes and sends none of them. The server has to refuse on the
            // declared length; if it waited for the body, no answer would come.
            big.send_raw(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\nAuthorization: " +
                         test_user_authorization().front().second +
                         "\r\nContent-Type: application/json\r\nContent-Length: 5242881\r\n\r\n");
            const auto too_large = big.read_response();
            // Ends this function alone, not the test that called it, so the shutdown answers and
            // the validation still run.
            ASSERT_TRUE(too_large) << c.target;
            expect_pipeline(c, "413 for a declared length over the limit", *too_large, 413);
        }
    }
    // Checks and records a pipeline answer without touching first_, which the callers are walking.
    // The recorded call has an empty body and content type because these requests are sent without
    // one.
    void expect_pipeline(const Call& c, const std::string& label, const HttpResponse& r,
                         int status) {
        EXPECT_EQ(r.status, status) << c.operation << " " << c.target << " [" << label << "]";
        answers_.push_back(record({c.operation, c.method, c.target, {}, {}}, label, r));
    }

    // 503: the product's own pipeline, in this process, once shutdown began.
    void shutdown_answers() {
        // Run in this process because the test has to call enter_shutdown() itself, which it
        // cannot do in a server running as a separate process. The credentials are those of the
        // test user, so the answers are 503 and not 401.
        host::TWebDazavud web(
            web::Credentials{std::string(kTestHttpUser), std::string(kTestHttpPassword)});
        web::ServerOptions options;
        // Port 0 lets the system pick a free port, which bound_port() then reports.
        options.port = 0;
        // Declared after web and so destroyed before it, while the pipeline it was given still
        // exists.
        web::HttpServer server(web.pipeline(), options);
        server.start();
        // Made before shutdown begins and then used for all the requests, so the 503 is also what
        // a client already there gets.
        HttpClient open(server.bound_port());
        web.pipeline().enter_shutdown();
        for (const auto& [operation, c] : first_) {
            expect_pipeline(c, "503 during shutdown",
                            open.request(c.method, c.target, test_user_authorization()), 503);
        }
    }

    fs::path printer_dir_;
    std::string demo_db_;
    std::optional<StoreServer> demo_;
    std::optional<StoreServer> empty_;
    std::optional<StoreServer> unreachable_;
    BackOffice other_{"columns of its own", {}, {}};
    BackOffice needed_{"only the columns the server needs", {}, {}};
    // Every recorded answer in the order of the calls, from all the servers, handed to the
    // validator in one go.
    json::array answers_;
    // The first request of each operation, by name. Filled by call(), and by hand for the event
    // stream, which does not go through call().
    std::map<std::string, Call> first_;
};

// One long test because its steps build on each other: rows written by one section are read,
// changed and removed by later ones, and the totals checked on the way are exact. Moving or adding
// a write on table 12 changes the expected figures below it.
TEST_F(ApiContract, EveryDocumentedAnswerMatchesTheServer) {
    auto& d = *demo_;
    // Two units at 24.9 make the 49.8 in valtot. The same item goes to the demo restaurant, the
    // empty store and both other back offices, with id 101, which the later edits, add-ons and
    // removals refer to.
    const std::string item_a = R"({"id":101,"codmesa":12,"codgru":"0002","codpro":"000010",)"
                               R"("nompro":"X-BURGUER","qtdpro":2,"numfab":"XB01","valbai":24.9,)"
                               R"("valtot":49.8,"codven":"001","nomven":"ANA","unipro":"UN",)"
                               R"("preven":24.9,"obs":"SEM PICLES"})";

    // ---- reads on the demo restaurant ----
    get(d, "Index", "/api", 200, "index page");
    get(d, "GetUsuarios", "/api/usuarios", 200, "every user");
    get(d, "GetUsuario", "/api/usuario/5", 200, "a user");
    get(d, "GetUsuario", "/api/usuario/99", 200, "no such user: a record of defaults");
    get(d, "GetUsuario", "/api/usuario/abc", 500, "not a number");
    get(d, "GetUsuario", "/api/usuario/vendedor", 500, "the seller route without a code");
    get(d, "GetParametroSistema", "/api/parametro/sistema", 200, "the parameters");
    get(d, "GetProdutos", "/api/produtos/produtos/codgru%20=%20'0004'", 200, "filtered");
    get(d, "GetProdutos", "/api/produtos/produtos/", 200, "no filter");
    get(d, "GetProdutos", "/api/produtos/produtos/preven%20%3E%201000", 200, "no match", "");
    get(d, "GetProdutos", "/api/produtos/produtos/foo%20=%201", 500, "unknown column");
    get(d, "GetProdutos", "/api/produtos/produtos/nompro%20like", 500, "incomplete filter");
    // The document's worked example: names enciphered with the test key from start byte 0x27.
    for (const auto& [cifra, nome] :
         {std::pair{"273CDB74FF", "X-BURGUER"}, std::pair{"273D4FCADC", "AÇAÍ NA TIGELA 300ML"}}) {
        const auto r =
            get(d, "ListarProdutos", std::string("/api/produtos/listarprodutos/") + cifra + "//",
                200, "enciphered name fragment");
        // The status alone would not show that the name was deciphered; the product it names must
        // be in the answer.
        EXPECT_NE(r.body.find(nome), std::string::npos) << r.body;
    }
    get(d, "ListarProdutos", "/api/produtos/listarprodutos//2/10", 200, "by codes");
    get(d, "ListarProdutos", "/api/produtos/listarprodutos///", 200, "the first ten");
    get(d, "ListarProdutos", "/api/produtos/listarprodutos//9/99", 200, "no match", "");
    get(d, "ListarProdutos", "/api/produtos/listarprodutos/ZZ/1/1", 500, "not hexadecimal");
    get(d, "GetGrupos", "/api/produtos/grupos", 200, "the groups");
    get(d, "GetAdicionais", "/api/pedido/adicionais/2/10", 200, "a product's add-ons");
    get(d, "GetAdicionais", "/api/pedido/adicionais/4/30", 200, "no add-on group", "");
    get(d, "GetAdicionais", "/api/pedido/adicionais/x/y", 200, "codes not numbers: 0", "");
    get(d, "GetPreferencias", "/api/pedido/preferencias/2/10", 200, "a product's preferences");
    get(d, "GetPreferencias", "/api/pedido/preferencias/4/30", 200, "none", "");
    get(d, "GetAdicionaisItemMesa", "/api/pedido/adicionaisitemmesa/3/1", 200, "an item's add-ons");
    get(d, "GetAdicionaisItemMesa", "/api/pedido/adicionaisitemmesa/3/2", 200, "none", "");
    get(d, "GetAdicionaisItemMesa", "/api/pedido/adicionaisitemmesa/3/abc", 400, "item not int");
    get(d, "GetAdicionaisItemMesa", "/api/pedido/adicionaisitemmesa/x/1", 500, "table not int");
    get(d, "GetPreferenciasItemMesa", "/api/pedido/preferenciasitemmesa/3/1", 200, "preferences");
    get(d, "GetPreferenciasItemMesa", "/api/pedido/preferenciasitemmesa/3/2", 200, "none", "");
    get(d, "GetPreferenciasItemMesa", "/api/pedido/preferenciasitemmesa/3/1.5", 400, "not int");
    get(d, "GetPreferenciasItemMesa", "/api/pedido/preferenciasitemmesa/x/1", 500, "table text");
    get(d, "GetItensMesa", "/api/pedido/itensmesa/3", 200, "a table's items");
    get(d, "GetItensMesa", "/api/pedido/itensmesa/999", 200, "no items", "");
    get(d, "GetItensMesa", "/api/pedido/itensmesa/abc", 500, "not a number");
    get(d, "RetornarSituacaoMesa", "/api/pedido/situacaomesa/3", 200, "open", R"({"sitmesa":"O"})");
    get(d, "RetornarSituacaoMesa", "/api/pedido/situacaomesa/999", 200, "no such table", "");
    get(d, "RetornarSituacaoMesa", "/api/pedido/situacaomesa/", 400, "empty segment");
    get(d, "RetornarSituacaoMesa", "/api/pedido/situacaomesa/abc", 400, "not a number");
    get(d, "RetornarQtdAdicional", "/api/pedido/retornarqtdadicional/3/1/1", 200, "one",
        R"({"qtd":"1"})");
    get(d, "RetornarQtdAdicional", "/api/pedido/retornarqtdadicional/3/2/1", 200, "none",
        R"({"qtd":"0"})");
    get(d, "RetornarQtdAdicional", "/api/pedido/retornarqtdadicional/3/x/1", 400, "not int");
    get(d, "GetPedidos", "/api/pedido/pedidos", 200, "the tables");
    get(d, "GerarID", "/api/pedido/gerarid/MESAS_ITENS", 200, "an item id");
    get(d, "GerarID", "/api/pedido/gerarid/mesas", 200, "unknown name", R"({"id":"0"})");
    get(d, "GetVendedor", "/api/usuario/vendedor/1", 200, "a seller",
        R"({"codven":"001","nomven":"ANA"})");
    get(d, "GetVendedor", "/api/usuario/vendedor/9", 200, "no such seller", "");
    get(d, "GetVendedor", "/api/usuario/vendedor/abc", 200, "not a number: 000", "");
    get(d, "DescribeServer", "/system/describeserver.info", 200, "the routes");
    get(d, "DescribePlatform", "/system/describeplatform.info", 200, "the platform");
    get(d, "ServerConfig", "/system/serverconfig.info", 200, "the configuration");

    // ---- writes on the demo restaurant, in the order of an order ----
    get(d, "AbrirMesa", "/api/pedido/abrirmesa/12/5/ANA", 200, "open", kSucesso);
    get(d, "AbrirMesa", "/api/pedido/abrirmesa/14/5/ANA", 200, "open", kSucesso);
    get(d, "AbrirMesa", "/api/pedido/abrirmesa/14/5/ANA", 200, "open again: nothing added",
        kSucesso);
    // Opening twice answers SUCESSO both times, so the row count is what shows that the second
    // call added no table.
    EXPECT_EQ(demo_value("select count(*) from arqmesas where codmesa = 14"), "1");
    get(d, "AbrirMesa", "/api/pedido/abrirmesa/12a/5/ANA", 200, "table not a number", kErro);
    get(d, "AbrirMesa", "/api/pedido/abrirmesa///", 200, "empty table number", kErro);
    get(d, "AbrirMesa", "/api/pedido/abrirmesa/13/12345678901/ANA", 200, "user code too long",
        kErro);

    post(d, "AddItem", "/api/pedido/additem", item_a, 200, "an item", kSucesso);
    // Adds 6 to the total of table 12. This item 102 is the one cancelled further down.
    post(d, "AddItem", "/api/pedido/additem",
         R"({"id":102,"codmesa":12,"codgru":"0001","codpro":"000001","qtdpro":1,"valtot":6})", 200,
         "codes only", kSucesso);
    // In SQL, null joined with || gives null. The result "|0.0000" therefore shows that a missing
    // name was stored as an empty string and a missing price as zero, not as null.
    EXPECT_EQ(demo_value("select nompro || '|' || valbai from arqmesasitens where id = 102"),
              "|0.0000");
    // The failure is reported as ERRO under status 200, and the 9.5 must not reach the table's
    // total, which the check after the add-ons confirms.
    post(d, "AddItem", "/api/pedido/additem",
         R"({"id":101,"codmesa":12,"codgru":"0001","codpro":"000002","qtdpro":1,"valtot":9.5})",
         200, "an id taken by another item", kErro);
    post(d, "AddItem", "/api/pedido/additem",
         R"({"id":103,"codmesa":77,"codgru":"0001","codpro":"000003","nompro":"AGUA",)"
         R"("qtdpro":1,"valbai":4,"valtot":4})",
         200, "a table never opened", kSucesso);
    get(d, "GetItensMesa", "/api/pedido/itensmesa/77", 200, "a table never opened");
    get(d, "RetornarSituacaoMesa", "/api/pedido/situacaomesa/77", 200, "a table never opened", "");
    get(d, "ImprimirPedidoCozinha", "/api/pedido/imprimirpedidocozinha/77", 200,
        "a table never opened", R"({"result":"1"})");
    post(d, "AddItem", "/api/pedido/additem", R"({"id":104,"codmesa":12,"codgru":"00001"})", 200,
         "code longer than its column", kErro);
    // The body is the valid item from above, so the content type is the sole reason for the
    // failure. Its id is already taken, but the answer is 500, not the ERRO a repeated id gets.
    call(d, {"AddItem", "POST", "/api/pedido/additem", item_a, "text/plain"}, 500,
         "content type not JSON");
    // These three fail while the body is being read, hence 500. Faults the store finds, such as
    // the overlong code above, give 200 with ERRO instead.
    post(d, "AddItem", "/api/pedido/additem", "{bad", 500, "not JSON");
    post(d, "AddItem", "/api/pedido/additem", R"({"codmesa":12.0})", 500, "wrong member type");
    post(d, "AddItem", "/api/pedido/additem", R"({"databe":"2023-04-17"})", 500, "short date");

    // The row is named by idlan, while AddItem names it by id. Three units at 24.9 give 74.7,
    // which replaces the 49.8 in the table's total.
    post(d, "EditarItem", "/api/pedido/editaritem",
         R"({"idlan":101,"codmesa":12,"qtdpro":3,"valtot":74.7,"obs":"BEM PASSADO"})", 200,
         "an item", kSucesso);
    EXPECT_EQ(demo_value("select qtdpro || '|' || valtot from arqmesasitens where id = 101"),
              "3.0000|74.7000");
    post(d, "EditarItem", "/api/pedido/editaritem",
         R"({"id":101,"codmesa":12,"qtdpro":1,"valtot":1})", 200, "row id in id: matches nothing",
         kSucesso);
    // Still 3: the row id sent as id was not used, so the update matched no row although the
    // answer was SUCESSO.
    EXPECT_EQ(demo_value("select qtdpro from arqmesasitens where id = 101"), "3.0000");
    // The note is 251 characters long; the raw string is split so that the repeated x can be put
    // between its two halves.
    post(d, "EditarItem", "/api/pedido/editaritem",
         R"({"idlan":101,"codmesa":12,"obs":")" + std::string(251, 'x') + R"("})", 200,
         "note too long", kErro);
    post(d, "EditarItem", "/api/pedido/editaritem", R"({"idlan":"abc"})", 500, "wrong type");

    // The 4 of this add-on is added once to the total of table 12, although the item now has a
    // quantity of 3.
    post(d, "IncluirAdicional", "/api/pedido/incluiradicional",
         R"({"codmesa":12,"iditemmesa":101,"idadicionalitem":1,"nompro":"BACON","valor":4})", 200,
         "an add-on", kSucesso);
    // Answers SUCESSO, but its 2.5 is not in the total checked below: with it, table 12 would
    // stand at 87.2 and not 84.7.
    post(d, "IncluirAdicional", "/api/pedido/incluiradicional",
         R"({"codmesa":12,"iditemmesa":99999,"idadicionalitem":2,"nompro":"OVO","valor":2.5})", 200,
         "for an item that does not exist", kSucesso);
    post(d, "IncluirAdicional", "/api/pedido/incluiradicional",
         R"({"codmesa":12,"iditemmesa":101,"nompro":")" + std::string(61, 'x') + R"("})", 200,
         "name too long", kErro);
    post(d, "IncluirAdicional", "/api/pedido/incluiradicional", R"({"valor":"4"})", 500,
         "price as text");
    post(d, "IncluirPreferencia", "/api/pedido/incluirpreferencia",
         R"({"codmesa":12,"iditemmesa":101,"idpreferenciaitem":1,"descricao":"SEM CEBOLA"})", 200,
         "a preference", kSucesso);
    post(d, "IncluirPreferencia", "/api/pedido/incluirpreferencia",
         R"({"codmesa":12,"iditemmesa":99999,"idpreferenciaitem":2,"descricao":"X"})", 200,
         "for an item that does not exist", kSucesso);
    post(d, "IncluirPreferencia", "/api/pedido/incluirpreferencia",
         R"({"codmesa":12,"iditemmesa":101,"descricao":")" + std::string(61, 'x') + R"("})", 200,
         "text too long", kErro);
    post(d, "IncluirPreferencia", "/api/pedido/incluirpreferencia", "[1]", 500, "not an object");

    // The add-on row id comes from the item's add-on list.
    const auto adicionais = get(d, "GetAdicionaisItemMesa", "/api/pedido/adicionaisitemmesa/12/101",
                                200, "after adding");
    // The id is made by the store and differs in meaning from the 1 sent as idadicionalitem, so it
    // has to be read back. Item 101 has one add-on here, since the one with the long name was
    // refused; at(0) throws if the list is empty.
    const std::string linha =
        std::to_string(json::parse(adicionais.body).as_array().at(0).at("id").to_number<int>());
    const std::string total = "select vrtotal from arqmesas where codmesa = 12";
    // The edited item 101 gives 74.7, item 102 gives 6 and the bacon 4, together 84.7. The refused
    // item, the edit that matched nothing and the add-on for a missing item add nothing.
    EXPECT_EQ(demo_value(total), "84.7000");
    // The segments are item, add-on row, price and table. The price comes from the caller, and it
    // is what is taken off the table's total.
    const std::string remove = "/api/pedido/excluiradicionalitemmesa/101/" + linha + "/4/12";
    get(d, "ExcluirAdicionalItemMesa", remove, 200, "an add-on row", kSucesso);
    // 84.7 less the add-on's 4.
    EXPECT_EQ(demo_value(total), "80.7000");
    get(d, "ExcluirAdicionalItemMesa", remove, 200, "the same again: nothing taken off", kSucesso);
    // The row is gone, so the repeat must not take the 4 off again, although the path still
    // carries the price.
    EXPECT_EQ(demo_value(total), "80.7000");
    get(d, "ExcluirAdicionalItemMesa", "/api/pedido/excluiradicionalitemmesa/101/1/4/12", 200,
        "the catalogue id: another item's row, nothing matched", kSucesso);
    // Row 1 belongs to another item. Item and row must both match, so it has to survive a request
    // that names it under item 101.
    EXPECT_EQ(demo_value("select count(*) from arqmesasadicionais where id = 1"), "1");
    get(d, "ExcluirAdicionalItemMesa", "/api/pedido/excluiradicionalitemmesa/0/2/4/12", 200,
        "item below 1", kErro);
    get(d, "ExcluirAdicionalItemMesa", "/api/pedido/excluiradicionalitemmesa/101/2/4/doze", 200,
        "table not a number", kErro);
    get(d, "ExcluirAdicionalItemMesa", "/api/pedido/excluiradicionalitemmesa/101/2/12,5/12", 400,
        "comma decimal");
    get(d, "ExcluirAdicionaisMesa", "/api/pedido/excluiradicionaismesa/12/101", 200, "all add-ons",
        kSucesso);
    get(d, "ExcluirAdicionaisMesa", "/api/pedido/excluiradicionaismesa/12/99998", 200,
        "matches nothing", kSucesso);
    get(d, "ExcluirAdicionaisMesa", "/api/pedido/excluiradicionaismesa/0/3", 200, "table 0", kErro);
    get(d, "ExcluirAdicionaisMesa", "/api/pedido/excluiradicionaismesa/12/abc", 400, "not int");
    get(d, "ExcluirPreferenciaItemMesa", "/api/pedido/excluirpreferenciaitemmesa/101/1", 200,
        "a preference", kSucesso);
    get(d, "ExcluirPreferenciaItemMesa", "/api/pedido/excluirpreferenciaitemmesa/99998/1", 200,
        "matches nothing", kSucesso);
    get(d, "ExcluirPreferenciaItemMesa", "/api/pedido/excluirpreferenciaitemmesa/0/1", 200,
        "item 0", kErro);
    get(d, "ExcluirPreferenciaItemMesa", "/api/pedido/excluirpreferenciaitemmesa/101/x", 400,
        "not int");
    get(d, "ExcluirPreferenciasMesa", "/api/pedido/excluirpreferenciasmesa/12/101", 200,
        "every preference of an item", kSucesso);
    get(d, "ExcluirPreferenciasMesa", "/api/pedido/excluirpreferenciasmesa/12/99999", 200,
        "matches nothing", kSucesso);
    get(d, "ExcluirPreferenciasMesa", "/api/pedido/excluirpreferenciasmesa/0/3", 200, "table 0",
        kErro);
    get(d, "ExcluirPreferenciasMesa", "/api/pedido/excluirpreferenciasmesa/x/1", 400, "not int");
    get(d, "MarcarItemMesaComoImpresso", "/api/pedido/marcaritemmesacomoimpresso/101", 200,
        "an item", kSucesso);
    get(d, "MarcarItemMesaComoImpresso", "/api/pedido/marcaritemmesacomoimpresso/99999", 200,
        "no such item", kSucesso);
    get(d, "MarcarItemMesaComoImpresso", "/api/pedido/marcaritemmesacomoimpresso/abc", 400,
        "not int");

    get(d, "ImprimirPedidoCozinha", "/api/pedido/imprimirpedidocozinha/12", 200, "printed",
        R"({"result":"1"})");
    get(d, "ImprimirPedidoCozinha", "/api/pedido/imprimirpedidocozinha/12", 200, "nothing left",
        R"({"result":"0"})");
    get(d, "ImprimirPedidoCozinha", "/api/pedido/imprimirpedidocozinha/abc", 400, "not int");
    get(d, "ImprimirConferenciaMesa", "/api/pedido/imprimirconferenciamesa/12", 200, "printed",
        kSucesso);
    get(d, "ImprimirConferenciaMesa", "/api/pedido/imprimirconferenciamesa/77", 200,
        "items but no table row", kErro);
    get(d, "ImprimirConferenciaMesa", "/api/pedido/imprimirconferenciamesa/abc", 400, "not int");
    get(d, "ImprimirItemCozinha", "/api/pedido/imprimiritemcozinha/12/101", 200, "printed",
        kSucesso);
    get(d, "ImprimirItemCozinha", "/api/pedido/imprimiritemcozinha/12/999", 200, "no such item",
        R"({"mensagem":"erro"})");
    get(d, "ImprimirItemCozinha", "/api/pedido/imprimiritemcozinha/12/abc", 400, "not int");

    get(d, "ExcluirItem", "/api/pedido/excluiritem/12/102", 200, "cancel", kSucesso);
    // 80.7 less the 6 of item 102. Cancelling it a second time answers SUCESSO but must leave the
    // total where it is.
    EXPECT_EQ(demo_value(total), "74.7000");
    get(d, "ExcluirItem", "/api/pedido/excluiritem/12/102", 200, "cancel again", kSucesso);
    EXPECT_EQ(demo_value(total), "74.7000");
    get(d, "ExcluirItem", "/api/pedido/excluiritem/12/99999", 200, "no such item", kSucesso);
    get(d, "ExcluirItem", "/api/pedido/excluiritem/12/abc", 400, "not int");

    // ---- writes under an Idempotency-Key: replayed, refused ----
    const auto keyed = [](const char* key) { return HeaderList{{"Idempotency-Key", key}}; };
    // The same preference is sent under one key in several forms, so each later difference in the
    // answer comes from the key, the body or the content type that was changed.
    const std::string preferencia =
        R"({"codmesa":12,"iditemmesa":101,"idpreferenciaitem":3,"descricao":"BEM PASSADO"})";
    const Call incluir{
        "IncluirPreferencia", "POST", "/api/pedido/incluirpreferencia", preferencia, {}};
    call(d, incluir, 200, "under a key", kSucesso, keyed("k-contract-1"));
    Call respelled = incluir;
    respelled.content_type = "application/json; charset=UTF-8";
    // Still counts as the same request: the key is tied to the body, and a charset added to the
    // content type does not make it a new one. The answer repeats the first, and its
    // Idempotent-Replayed header tells it from a second write.
    const auto replayed = call(d, respelled, 200, "the repeat, its content type spelled otherwise",
                               kSucesso, keyed("k-contract-1"));
    EXPECT_EQ(replayed.header("Idempotent-Replayed"), "true");
    Call another = incluir;
    another.body = R"({"codmesa":12,"iditemmesa":101,"idpreferenciaitem":4,"descricao":"X"})";
    // A key already used for one body is refused with 422 for another, so a client's mistake
    // cannot pass for a replay.
    call(d, another, 422, "the key on another body", std::nullopt, keyed("k-contract-1"));
    // The header value is two quote characters, a quoted string with nothing in it, and is refused
    // as a malformed key.
    call(d, incluir, 400, "an empty key", std::nullopt, keyed(R"("")"));
    call(d, {"GerarID", "GET", "/api/pedido/gerarid/MESAS", {}, {}}, 200, "under a key",
         std::nullopt, keyed("k-contract-2"));
    // Before this, k-contract-2 was used on GerarID. A key belongs to the route it was first used
    // on, even where both requests are GET.
    call(d, {"AbrirMesa", "GET", "/api/pedido/abrirmesa/15/5/ANA", {}, {}}, 422,
         "the key on another route", std::nullopt, keyed("k-contract-2"));

    // ---- the waiters' sign-in, and a write under its token ----
    const std::string entrar = "/api/garcom/entrar";
    const auto signed_in =
        post(d, "Entrar", entrar, R"({"codusu":5,"senha":"1234"})", 200, "the demo waiter");
    // Falls back to an empty token if the sign-in failed. Parsing an error answer and asking for
    // its token would throw and end the test, hiding the results of everything below.
    const std::string token = signed_in.status == 200
                                  ? std::string(json::parse(signed_in.body).at("token").as_string())
                                  : std::string();
    // A wrong password and a user without mobile access get the same status and text, so the
    // answer does not tell which of the two it was.
    post(d, "Entrar", entrar, R"({"codusu":5,"senha":"4321"})", 403, "another's password",
         R"({"erro":"Usuário ou senha inválidos."})");
    post(d, "Entrar", entrar, R"({"codusu":7,"senha":"0000"})", 403, "no mobile access",
         R"({"erro":"Usuário ou senha inválidos."})");
    post(d, "Entrar", entrar, R"({"codusu":"5","senha":"1234"})", 400, "code as text");
    const HeaderList with_token{{"X-Garcom-Token", token}};
    call(d, {"Renovar", "POST", "/api/garcom/renovar", {}, {}}, 200, "renewed", std::nullopt,
         with_token);
    // Names seller 003, CARLA, although the token belongs to the waiter who signed in as user 5.
    // The item goes to table 40, so the totals checked on table 12 stay out of it.
    const std::string item_c =
        R"({"id":140,"codmesa":40,"codgru":"0002","codpro":"000010","nompro":"X-BURGUER",)"
        R"("qtdpro":1,"valbai":24.9,"valtot":24.9,"codven":"003","nomven":"CARLA","preven":24.9})";
    call(d, {"AddItem", "POST", "/api/pedido/additem", item_c, {}}, 200, "under a waiter's token",
         kSucesso, with_token);
    // The seller is taken from the token, not from the body: the row says 001 and ANA, not the 003
    // and CARLA that were sent.
    EXPECT_EQ(demo_value("select codven || '|' || nomven from arqmesasitens where id = 140"),
              "001|ANA");
    call(d, {"Sair", "POST", "/api/garcom/sair", {}, {}}, 200, "signed out", kSucesso, with_token);
    // Signing out ends the token at once: the same one that was renewed above is now refused with
    // 403.
    call(d, {"Renovar", "POST", "/api/garcom/renovar", {}, {}}, 403, "signed out", std::nullopt,
         with_token);
    // The order routes do not answer a dead token with an HTTP error. They keep their own failure
    // form under status 200, here ERRO and for GerarID the id 0, and the X-Dazavud-Recusa header
    // tells the reason.
    const auto refused = call(d, {"AbrirMesa", "GET", "/api/pedido/abrirmesa/41/5/ANA", {}, {}},
                              200, "a token signed out", kErro, with_token);
    EXPECT_EQ(refused.header("X-Dazavud-Recusa"), "garcom-token");
    call(d, {"GerarID", "GET", "/api/pedido/gerarid/MESAS_ITENS", {}, {}}, 200,
         "a token signed out", R"({"id":"0"})", with_token);

    // ---- the kitchen screen: a station with a screen and one ticket on it ----
    const std::string local = PgCluster::local_database();
    // The local database holds stations and tickets for more than one store, told apart by this
    // text: the cluster's socket directory, a slash and the database name. It must be the value
    // the demo server uses, or its screen would show nothing.
    const std::string store = sql_literal(PgCluster::instance().socket_dir() + "/" + demo_db_);
    PgCluster::instance().exec_superuser(
        local,
        "insert into dazavud.station (store, name, screen) values (" + store + ", 'Grelha', true)");
    // The ticket is put in directly, with one item, 101, not yet struck. The id it returns is
    // pasted unquoted into the JSON bodies below, where it has to be a number.
    const std::string ticket = PgCluster::instance().value(
        local,
        "insert into dazavud.kitchen_ticket (store, station, codmesa, waiter, items) values (" +
            store +
            ", 'Grelha', 12, 'ANA', '[{\"id\":101,\"nompro\":\"X-BURGUER\",\"qtdpro\":2,"
            "\"adicionais\":[],\"preferencias\":[],\"obs\":\"\",\"riscado\":false,"
            "\"aviso\":null}]') returning id",
        "postgres");
    get(d, "CozinhaEstacoes", "/api/cozinha/estacoes", 200, "the grill",
        R"({"estacoes":[{"nome":"Grelha","impressora":false}]})");
    get(d, "CozinhaTela", "/api/cozinha/tela/Grelha", 200, "one open ticket");
    get(d, "CozinhaTela", "/api/cozinha/tela/Bar", 404, "no such station");
    // From here the ticket goes through its states in order: an item struck, the ticket bumped,
    // then recalled. The screen is read once while it is open and once while it is bumped, so the
    // validator sees both forms.
    post(d, "CozinhaRiscar", "/api/cozinha/riscar", R"({"id":)" + ticket + R"(,"item":101})", 200,
         "struck", kSucesso);
    post(d, "CozinhaRiscar", "/api/cozinha/riscar", R"({"id":)" + ticket + R"(,"item":7})", 404,
         "no such item");
    post(d, "CozinhaPronto", "/api/cozinha/pronto", R"({"id":)" + ticket + "}", 200, "bumped",
         kSucesso);
    get(d, "CozinhaTela", "/api/cozinha/tela/Grelha", 200, "one bumped ticket");
    post(d, "CozinhaVoltar", "/api/cozinha/voltar", R"({"id":)" + ticket + "}", 200, "recalled",
         kSucesso);
    // An id of 0 is refused as not being an id, with 400, while a possible id that has no ticket
    // gives 404.
    post(d, "CozinhaVoltar", "/api/cozinha/voltar", R"({"id":0})", 400, "not an id");
    post(d, "CozinhaPronto", "/api/cozinha/pronto", "[1]", 400, "not an object");
    post(d, "CozinhaPronto", "/api/cozinha/pronto", R"({"id":999999999})", 404, "no such ticket");

    // ---- an empty store: empty lists, records of defaults, printing without printers ----
    auto& e = *empty_;
    get(e, "GetUsuarios", "/api/usuarios", 200, "no users", "[]");
    get(e, "GetParametroSistema", "/api/parametro/sistema", 200, "no sistema row");
    get(e, "GetGrupos", "/api/produtos/grupos", 200, "no groups", "");
    get(e, "GetPedidos", "/api/pedido/pedidos", 200, "no tables", "");
    get(e, "GetProdutos", "/api/produtos/produtos/", 200, "no products", "");
    get(e, "ListarProdutos", "/api/produtos/listarprodutos///", 200, "no products", "");
    get(e, "AbrirMesa", "/api/pedido/abrirmesa/12/5/ANA", 200, "open", kSucesso);
    // Accepted although this store has no products: adding an item does not need the product to be
    // in the catalogue.
    post(e, "AddItem", "/api/pedido/additem", item_a, 200, "an item", kSucesso);
    get(e, "ImprimirPedidoCozinha", "/api/pedido/imprimirpedidocozinha/12", 200,
        "no kitchen printer", R"({"result":"2"})");
    get(e, "ImprimirConferenciaMesa", "/api/pedido/imprimirconferenciamesa/12", 200,
        "no printer for this machine",
        R"({"mensagem":"ERRO - Modelo:0 Porta:  Porta não definida"})");
    get(e, "ImprimirItemCozinha", "/api/pedido/imprimiritemcozinha/12/101", 200,
        "no kitchen printer", kErro);

    // ---- other back offices: an order's writes, and every list on their tables ----
    const std::string adicional =
        R"({"codmesa":12,"iditemmesa":101,"idadicionalitem":1,"nompro":"BACON","valor":4})";
    // The edit for the other back offices, with the same 3 * 24.9 = 74.7 as on the demo
    // restaurant.
    const std::string editar = R"({"idlan":101,"codmesa":12,"qtdpro":3,"valtot":74.7,"obs":"X"})";
    // Sent from top to bottom, and the order counts: the table is opened before the item is added,
    // and the add-on and the edit need that item. Where the answer is nullopt, the body depends on
    // the fixture and is left to the validator.
    const std::pair<Call, std::optional<std::string_view>> order[] = {
        {{"AbrirMesa", "GET", "/api/pedido/abrirmesa/12/5/ANA", {}, {}}, kSucesso},
        {{"AddItem", "POST", "/api/pedido/additem", item_a, {}}, kSucesso},
        {{"IncluirAdicional", "POST", "/api/pedido/incluiradicional", adicional, {}}, kSucesso},
        {{"IncluirPreferencia",
          "POST",
          "/api/pedido/incluirpreferencia",
          R"({"codmesa":12,"iditemmesa":101,"idpreferenciaitem":1,"descricao":"SEM CEBOLA"})",
          {}},
         kSucesso},
        {{"EditarItem", "POST", "/api/pedido/editaritem", editar, {}}, kSucesso},
        {{"RetornarQtdAdicional", "GET", "/api/pedido/retornarqtdadicional/12/1/101", {}, {}},
         R"({"qtd":"1"})"},
        {{"GetItensMesa", "GET", "/api/pedido/itensmesa/12", {}, {}}, std::nullopt},
        {{"GetGrupos", "GET", "/api/produtos/grupos", {}, {}}, std::nullopt},
        {{"GetProdutos", "GET", "/api/produtos/produtos/", {}, {}}, std::nullopt},
        {{"ListarProdutos", "GET", "/api/produtos/listarprodutos///", {}, {}}, std::nullopt},
        {{"GetUsuarios", "GET", "/api/usuarios", {}, {}}, std::nullopt},
        {{"GetUsuario", "GET", "/api/usuario/5", {}, {}}, std::nullopt},
        {{"GetVendedor", "GET", "/api/usuario/vendedor/1", {}, {}},
         R"({"codven":"001","nomven":"ANA"})"},
        {{"GetParametroSistema", "GET", "/api/parametro/sistema", {}, {}}, std::nullopt},
        {{"MarcarItemMesaComoImpresso",
          "GET",
          "/api/pedido/marcaritemmesacomoimpresso/101",
          {},
          {}},
         kSucesso},
    };
    // The lists of "every column": each object carries its table's columns, no more, no fewer.
    const std::pair<Call, std::string_view> every_column[] = {
        {{"GetPedidos", "GET", "/api/pedido/pedidos", {}, {}}, "arqmesas"},
        {{"GetAdicionais", "GET", "/api/pedido/adicionais/2/10", {}, {}}, "arqadicionaisitens"},
        {{"GetPreferencias", "GET", "/api/pedido/preferencias/2/10", {}, {}}, "arqpreferencias"},
        {{"GetAdicionaisItemMesa", "GET", "/api/pedido/adicionaisitemmesa/12/101", {}, {}},
         "arqmesasadicionais"},
        {{"GetPreferenciasItemMesa", "GET", "/api/pedido/preferenciasitemmesa/12/101", {}, {}},
         "arqmesaspreferencias"},
    };
    auto& pg = PgCluster::instance();
    // Both back offices run the same calls, on databases of their own, so the ids 101 and 12 do
    // not clash with each other or with the demo restaurant.
    for (auto* office : {&other_, &needed_}) {
        StoreServer& s = *office->server;
        for (const auto& [c, answer] : order) call(s, c, 200, office->label, answer);
        for (const auto& [c, table] : every_column) {
            const auto r = call(s, c, 200, office->label);
            // The column names of the table, joined by commas in the order they were created,
            // taken from the database itself, so the check holds for either fixture.
            const std::string columns =
                pg.value(office->db,
                         "select string_agg(column_name, ',' order by ordinal_position) from "
                         "information_schema.columns where table_name = " +
                             sql_literal(table));
            EXPECT_FALSE(r.body.empty()) << c.target << " [" << office->label << "]";
            // The failure is already noted. Going on would make json::parse throw on the empty
            // text and end the whole test.
            if (r.body.empty()) continue;
            const json::value rows = json::parse(r.body);
            for (const auto& row : rows.as_array()) {
                std::string keys;
                // Boost.JSON objects are walked in the order their members were read, so the
                // joined names also show the order of the columns, not just which ones are there.
                for (const auto& member : row.as_object())
                    keys += (keys.empty() ? "" : ",") + std::string(member.key());
                EXPECT_EQ(keys, columns) << c.target << " [" << office->label << "]";
            }
        }
        get(s, "ExcluirAdicionalItemMesa", "/api/pedido/excluiradicionalitemmesa/101/1/4/12", 200,
            office->label, kSucesso);
        get(s, "ExcluirItem", "/api/pedido/excluiritem/12/101", 200, office->label, kSucesso);
        // The total goes 49.8, 53.8 with the add-on, 78.7 after the edit, 74.7 without the add-on,
        // and 0 once the item is cancelled. The cast to float8 prints "0" whatever the number of
        // decimals of the fixture's column.
        EXPECT_EQ(pg.value(office->db, "select vrtotal::float8 from arqmesas where codmesa = 12"),
                  "0")
            << office->label;
    }

    // ---- the event stream: its head and first event, the stream left open ----
    {
        // Needs a client of its own because the answer stays open: an ordinary request would wait
        // for an end that does not come. The block closes the stream before the next section.
        EventStream stream(demo_->port());
        ASSERT_TRUE(stream.next_of("aberto", std::chrono::seconds(5))) << stream.head();
        HttpResponse r;
        r.status = stream.status();
        const std::string& head = stream.head();
        // Splits the raw head into headers, starting after the status line. "Content-Type:
        // text/plain" gives the name up to the colon and the value from two characters after it,
        // so one space after the colon is assumed. An empty line ends the head; a line without a
        // colon also stops the loop.
        for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
            const auto end = head.find("\r\n", at);
            const auto colon = head.find(':', at);
            if (end == at || colon > end) break;
            r.headers.emplace_back(head.substr(at, colon - at),
                                   head.substr(colon + 2, end - colon - 2));
            at = end + 2;
        }
        // Written out here because an open stream has no complete body to record.
        r.body = "event: aberto\ndata: {\"recarregar\":false}\n\n";
        const Call c{"Eventos", "GET", "/api/eventos", {}, {}};
        answers_.push_back(record(c, "the stream's first event", r));
        // call() was not used, so the request is entered by hand; without this the pipeline and
        // shutdown checks would leave out the event stream.
        first_.emplace(c.operation, c);
    }

    // ---- a store that cannot be reached: every route that needs it ----
    const auto firsts = first_;
    // Walks the copy because call() works on first_ itself.
    for (const auto& [operation, c] : firsts) {
        // Renewing and signing out without a token ask no store; the kitchen
        // screen's routes ask the local database only.
        if (operation == "Index" || operation == "Renovar" || operation == "Sair" ||
            operation.rfind("Cozinha", 0) == 0 || operation == "Eventos" ||
            c.target.rfind("/system/", 0) == 0)
            continue;
        // With no store, even the routes that report their own failures as 200 with ERRO must
        // answer 500.
        call(*unreachable_, c, 500, "store unreachable");
    }

    // After all the calls, because both sweeps repeat what first_ has collected. An operation that
    // was not called above would go without its 401, 413 and 503 answers.
    pipeline_answers();
    shutdown_answers();

    // Comes last so that the answers of both sweeps are in the list too.
    const auto [status, report] = validate(answers_, "server");
    EXPECT_EQ(status, 0) << report;
}

// The validator itself must refuse answers the document does not allow, or
// the test above could pass on a check that checks nothing.
TEST(ContractValidator, RefusesAnswersTheDocumentDoesNotAllow) {
    // One made-up answer, with no server behind it. The label has to be unique, since the report
    // is searched for it.
    struct Wrong {
        const char* label;
        const char* operation;
        const char* target;
        int status;
        const char* content_type;
        const char* body;
    };
    // Each case goes against the document in its own way: status, media type, body, operation name
    // or path. The two long rows each lack one column that the server writes and are otherwise
    // filled in, so that it is the missing member that gets them refused.
    const std::vector<Wrong> cases = {
        {"empty list as []", "GetPedidos", "/api/pedido/pedidos", 200, "application/json", "[]"},
        {"unknown message", "AbrirMesa", "/api/pedido/abrirmesa/1/2/3", 200, "application/json",
         R"({"mensagem":"OK"})"},
        {"undocumented status", "GetGrupos", "/api/produtos/grupos", 418, "text/plain", ""},
        {"undocumented media type", "GetItensMesa", "/api/pedido/itensmesa/3", 200, "text/plain",
         "x"},
        {"item row without its id", "GetItensMesa", "/api/pedido/itensmesa/3", 200,
         "application/json",
         R"([{"det02":null,"titulo":null,"det01":null,"det03":null,"sitlan":"V","valtot":1,)"
         R"("qtdpro":1,"codmesa":3,"codgru":"0001","nomgru":"A","codpro":"000001","nompro":"A",)"
         R"("unipro":"UN","numfab":"","valbai":1,"obs":null,"idlan":null,"impresso":"Impresso: Sim"}])"},
        {"table row without a column the server writes", "GetPedidos", "/api/pedido/pedidos", 200,
         "application/json",
         R"([{"databe":null,"horabe":null,"codcli":null,"nomcli":null,"sitmesa":"O","vrtotal":0,)"
         R"("vracrescimo":0,"vrdesconto":0,"vrliquido":0,"codven":"5","nomven":"ANA"}])"},
        {"a refused key without its class name", "AbrirMesa", "/api/pedido/abrirmesa/1/2/3", 422,
         "application/json",
         R"({"classname":"","detailedmessage":"","apperrorcode":0,"items":[],"statuscode":422,)"
         R"("reasonstring":"error","message":"x","data":null})"},
        {"empty body where the document shows none", "GetParametroSistema",
         "/api/parametro/sistema", 200, "application/json", ""},
        {"no such operation", "GetNothing", "/api/nothing", 200, "application/json", "{}"},
        {"path of another operation", "GetPedidos", "/api/produtos/grupos", 200, "application/json",
         "[]"},
    };
    json::array answers;
    for (const auto& c : cases) {
        HttpResponse r;
        r.status = c.status;
        r.headers = {{"Content-Type", c.content_type}};
        r.body = c.body;
        // Recorded in the same form as real answers, so the validator takes the same path as in
        // the test above.
        answers.push_back(record({c.operation, "GET", c.target, {}, {}}, c.label, r));
    }
    const auto [status, report] = validate(answers, "wrong");
    // One refused answer is enough for status 1, and an uncaught Python exception also exits with
    // 1. The status alone thus proves little, and the loop below looks for each label in the
    // report.
    EXPECT_EQ(status, 1) << report;
    for (const auto& c : cases) {
        EXPECT_NE(report.find(std::string("[") + c.label + "]"), std::string::npos)
            << "not refused: " << c.label << "\n"
            << report;
    }
}

}  // namespace
}  // namespace dz::test
