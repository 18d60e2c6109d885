// Requests a browser says come from another site's page, through the real
// executable on both listeners: each case cancels an item of its own with the
// test user's credentials, so a request let through shows in the store and a
// refused one must leave it as it was, start no session and log one line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"
#include "support/tls_client.hpp"

namespace {

using dz::test::HeaderList;
using dz::test::HttpResponse;

// Drives the store server with varying Sec-Fetch-Site and Origin headers and checks the HTTP
// answer against what the database, metrics and log then show. The fixture starts a server with a
// plain and a TLS listener on a fresh database and opens the table its items belong to. A test
// inserts an item straight into that database, asks the server over HTTP to cancel it, then reads
// the row back: "C" after a request that passed, "V" after a refused one. The log is read last,
// because reading it stops the server.
constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kRefusal = "Requests from other sites are refused";
// The JSON body in the editaritem case spells this number out as 70, so the two must change
// together.
constexpr int kMesa = 70;

// Resumes one character after each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class CrossSite : public testing::Test {
  protected:
    // Order matters: the certificate pair must exist before the server is given its paths, and
    // both ports must answer before the table is opened. A failed ASSERT here skips the test body,
    // though TearDown still runs.
    void SetUp() override {
        auto& pg = dz::test::PgCluster::instance();
        db_ = pg.fresh_database();
        // The database name keeps the folders of different databases apart.
        const auto folder = std::filesystem::temp_directory_path() / ("dz-cross-site-" + db_);
        std::filesystem::create_directories(folder);
        cert_ = folder / "server.crt";
        key_ = folder / "server.key";
        dz::test::make_tls_pair(cert_, key_);
        server_ = std::make_unique<dz::test::StoreServer>(
            db_,
            std::map<std::string, std::string>{{"DAZAVUD_TLS_CERT", cert_.string()},
                                               {"DAZAVUD_TLS_KEY", key_.string()},
                                               {"DAZAVUD_TLS_PORT", std::to_string(tls_port_)}});
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
        ASSERT_TRUE(server_->process().wait_for_port(tls_port_)) << server_->process().transcript();
        ASSERT_EQ(server_->get("/api/pedido/abrirmesa/" + std::to_string(kMesa) + "/5/ANA").body,
                  kSucesso);
    }
    void TearDown() override {
        // The server goes first, so its certificate and key are not deleted while it still holds
        // them.
        server_.reset();
        std::filesystem::remove_all(cert_.parent_path());
    }

    // A new uncancelled item on the table; its id.
    int new_item() {
        // Ids run upwards from 7001 in insertion order, and the plain-listener test relies on this
        // to name one item in the log.
        const int id = next_id_++;
        dz::test::PgCluster::instance().exec(
            db_,
            "insert into arqmesasitens (id, codmesa, codgru, codpro, nompro, qtdpro, valbai, "
            "valtot, sitlan, codven, nomven, horite, impresso) values (" +
                std::to_string(id) + ", " + std::to_string(kMesa) +
                ", '0001', '000001', 'SUCO', 1, 5, 5, 'V', '005', 'ANA', '12:20:00', 'N')");
        return id;
    }
    // Reads the row directly from the database, so the result does not depend on what the server
    // claims in its answer.
    std::string sitlan(int id) {
        return dz::test::PgCluster::instance().value(
            db_, "select sitlan from arqmesasitens where id = " + std::to_string(id));
    }
    static std::string cancel_path(int id) {
        return "/api/pedido/excluiritem/" + std::to_string(kMesa) + "/" + std::to_string(id);
    }
    // The log, once the server has stopped and written all of it.
    std::string stopped_server_log() {
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string. No request can be made after this call.
        EXPECT_EQ(server_->process().stop(), 0);
        std::ifstream log(server_->process().folder() / "dazavud.log");
        std::ostringstream text;
        text << log.rdbuf();
        return text.str();
    }

    std::string db_;
    std::filesystem::path cert_;
    std::filesystem::path key_;
    // Chosen when the fixture is constructed, so SetUp can pass the same number to the server and
    // then wait on it.
    std::uint16_t tls_port_ = dz::test::free_port();
    std::unique_ptr<dz::test::StoreServer> server_;
    // GoogleTest builds a new fixture object for each test, so numbering restarts at 7001 along
    // with the fresh database.
    int next_id_ = 7001;
};

struct HeaderCase {
    const char* label;
    HeaderList headers;  // the plain listener answers to Host "localhost"
    // Selects the expected outcome: true means status 403 and an item still "V", false means 200
    // and "C".
    bool refused;
};

// Position matters: the fourth entry gets item 7004, which the log check names. Insert new cases
// after it, or adjust that id. Eight of the fourteen entries are refused.
const HeaderCase kPlainCases[] = {
    {"no header (a device, curl)", {}, false},
    {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
    {"none (typed in the address bar)", {{"Sec-Fetch-Site", "none"}}, false},
    {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
    {"same-site: another port or subdomain", {{"Sec-Fetch-Site", "same-site"}}, true},
    {"unknown Sec-Fetch-Site", {{"Sec-Fetch-Site", "elsewhere"}}, true},
    {"Origin of this server", {{"Origin", "http://localhost"}}, false},
    {"Origin of this server in capitals", {{"Origin", "HTTP://LOCALHOST"}}, false},
    {"foreign Origin", {{"Origin", "http://attacker.example"}}, true},
    {"Origin with another port", {{"Origin", "http://localhost:81"}}, true},
    {"Origin with the TLS scheme on the plain listener", {{"Origin", "https://localhost"}}, true},
    {"Origin null (a sandboxed or file page)", {{"Origin", "null"}}, true},
    {"Sec-Fetch-Site decides over Origin",
     {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://attacker.example"}},
     false},
    {"cross-site with this server's Origin",
     {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost"}},
     true},
};

// Runs the table against one server and counts the expected refusals as it goes, then holds the
// metric and the log to that same count.
TEST_F(CrossSite, HeaderCasesOnThePlainListener) {
    std::size_t refusals = 0;
    for (const HeaderCase& c : kPlainCases) {
        SCOPED_TRACE(c.label);
        const int id = new_item();
        const HttpResponse r = server_->request("GET", cancel_path(id), c.headers);
        if (c.refused) {
            ++refusals;
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, kRefusal);
            EXPECT_EQ(r.header("Content-Type"), "text/plain;charset=utf-8");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            EXPECT_FALSE(r.has_header("Set-Cookie")) << "a refusal starts no session";
            EXPECT_EQ(sitlan(id), "V") << "a refused request changed the store";
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, kSucesso);
            EXPECT_EQ(sitlan(id), "C");
        }
    }
    // Metrics have to be fetched before the log, while the server is still running.
    dz::test::HttpClient metrics(server_->port());
    const std::string page = metrics.request("GET", "/metrics").body;
    // The closing newline pins the whole number: an expected 8 would otherwise also match a line
    // ending in 80.
    EXPECT_NE(page.find("dazavud_http_requests_total{route=\"{cross_site}\",status=\"4xx\"} " +
                        std::to_string(refusals) + "\n"),
              std::string::npos)
        << page;
    const std::string log = stopped_server_log();
    // Equality catches both a refusal that was not logged and one logged twice, as well as a
    // passed request logged as refused.
    EXPECT_EQ(occurrences(log, "{CROSS-SITE} - 403 Forbidden"), refusals) << log;
    // Item 7004 belongs to the plain "cross-site" case, the fourth after 7001, 7002 and 7003. The
    // line must quote the header that caused the refusal.
    EXPECT_NE(log.find("GET:" + cancel_path(7004) +
                       " [127.0.0.1] -> {CROSS-SITE} - 403 Forbidden (Sec-Fetch-Site: "
                       "\"cross-site\")"),
              std::string::npos)
        << log;
}

// Which paths the check guards, and what a refusal keeps from the store.
TEST_F(CrossSite, GuardsEveryPathUnderTheApiButItsIndexPage) {
    // Sent with every path in the table, so differences in status come from the path alone.
    const HeaderList cross = {{"Sec-Fetch-Site", "cross-site"}};
    const int id = new_item();
    struct PathCase {
        const char* method;
        std::string target;
        std::string body;
        int status;
    };
    // The first entry is used again after the loop, so it must stay the cancel path. Its mixed
    // case checks that capitals do not slip past the guard.
    const PathCase cases[] = {
        {"GET", "/API/Pedido/ExcluirItem/" + std::to_string(kMesa) + "/" + std::to_string(id), "",
         403},
        {"POST", "/api/pedido/editaritem",
         R"({"idlan":)" + std::to_string(id) + R"(,"codmesa":70,"qtdpro":9,"valtot":45})", 403},
        {"GET", "/api/usuarios", "", 403},
        {"GET", "/api/nowhere", "", 403},  // not even its 404
        {"GET", "/api/", "", 403},
        {"GET", "/api", "", 200},  // the index page reads nothing private
        {"GET", "/API", "", 200},
        {"GET", "/apix", "", 404},  // no path below /api
        {"GET", "/app/", "", 200},
        {"GET", "/health/live", "", 200},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // A copy, so the Content-Type added for a case with a body does not carry over to the next
        // one.
        HeaderList headers = cross;
        if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
        const HttpResponse r = server_->request(c.method, c.target, headers, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Works both ways: a 403 must carry the refusal text, so one given for another reason
        // fails, and no other status may carry it.
        EXPECT_EQ(r.body == kRefusal, c.status == 403) << r.body;
    }
    // One string covers both writes: a cancel let through would turn "V" into "C", and an edit let
    // through would turn 1.0000 into 9.0000.
    EXPECT_EQ(dz::test::PgCluster::instance().value(
                  db_, "select sitlan || qtdpro::text from arqmesasitens where id = " +
                           std::to_string(id)),
              "V1.0000");
    // Without the header, the same write goes through.
    EXPECT_EQ(server_->get(cases[0].target).body, kSucesso);
    // Shows that the mixed-case path really reaches the cancel route, so its earlier 403 did stop
    // a working write.
    EXPECT_EQ(sitlan(id), "C");
}

TEST_F(CrossSite, TheTlsListenersOwnOriginIsHttps) {
    const HeaderList auth = dz::test::test_user_authorization();
    // Takes its argument by value, so the credentials are put in front of a copy and the case's
    // own list stays as written.
    const auto with = [&](HeaderList extra) {
        extra.insert(extra.begin(), auth.begin(), auth.end());
        return extra;
    };
    const HeaderCase cases[] = {
        {"https Origin of this server", {{"Origin", "https://localhost"}}, false},
        {"http Origin on the TLS listener", {{"Origin", "http://localhost"}}, true},
        {"cross-site over TLS", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"same-origin over TLS", {{"Sec-Fetch-Site", "same-origin"}}, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.label);
        const int id = new_item();
        const dz::test::TlsAnswer answer =
            dz::test::tls_request(tls_port_, cancel_path(id), with(c.headers));
        // Without a completed handshake there is no answer worth comparing, so the test stops
        // here.
        ASSERT_TRUE(answer.handshake_ok);
        EXPECT_EQ(answer.response.status, c.refused ? 403 : 200) << answer.response.body;
        EXPECT_EQ(sitlan(id), c.refused ? "V" : "C");
    }
}

// A header value is logged as every log value is: one line, its bytes escaped.
TEST_F(CrossSite, TheRefusalsLogLineEscapesTheHeader) {
    const int id = new_item();
    // The dot after \xff ends the hex escape. A hex digit in its place would be read as part of
    // the escape.
    EXPECT_EQ(server_->request("GET", cancel_path(id), {{"Origin", "http://a\xff.example"}}).status,
              403);
    // The doubled backslash makes the test look for the four characters \xFF, with capital digits,
    // instead of the raw byte that was sent.
    const std::string log = stopped_server_log();
    EXPECT_NE(log.find("(Origin: \"http://a\\xFF.example\")"), std::string::npos) << log;
}

}  // namespace
