// The waiters' web app under /app/, through the real executable: its files
// byte for byte under the app's policy and without credentials, then the app
// itself in headless Chromium (tests/browser/web_app.py) against the demo
// store, with the kitchen printer on a capture port and the check on a file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "print/machine_name.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path screenshot_dir() {
    const char* dir = std::getenv("DAZAVUD_SCREENSHOT_DIR");
    return fs::absolute(dir != nullptr && *dir != '\0' ? dir : "screenshots");
}

// The demo store, its kitchen printer on a capture port and this machine's
// check printer on a file, served by the real executable.
class WebApp : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& pg = PgCluster::instance();
        db_ = pg.demo_database();
        check_file_ = fs::temp_directory_path() / ("dz-app-conferencia-" + db_ + ".txt");
        fs::remove(check_file_);
        pg.exec(db_, "update sistema set xidmodeloimpcozinha = 1, xportaimpcozinha = '" +
                         kitchen_.port_text() + "'; update sistemaos set xnommaq = '" +
                         print::NomeMaquina() +
                         "', porta_imp_cupom_nao_fiscal = 'FILE:" + check_file_.string() + "'");
        start_server({});
    }
    // The stopped-server scenario holds a kitchen ticket while the app waits
    // out its 20 s print deadline: the server's own bound on an operation
    // (20 s by default) must outlast the stop, or the ticket fails instead.
    // Waiters sign in on the server: no password reaches the app.
    void start_server(std::map<std::string, std::string> env) {
        server_.reset();
        env.emplace("DAZAVUD_DB_OPERATION_TIMEOUT_MS", "60000");
        env.emplace("DAZAVUD_WAITER_SIGNIN", "required");
        server_.emplace(db_, env);
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
    }
    void TearDown() override { fs::remove(check_file_); }

    // Runs one scenario of tests/browser/web_app.py; its exit status.
    int browse(const std::string& scenario) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
        std::vector<std::string> args = {
            "/usr/bin/python3",
            std::string(DAZAVUD_SOURCE_DIR) + "/tests/browser/web_app.py",
            scenario,
            origin,
            PgCluster::instance().socket_dir(),
            db_,
            screenshot_dir().string()};
        if (scenario == "queda" || scenario == "sem-rede")
            args.push_back(std::to_string(server_->process().pid()));
        if (scenario == "gerente") args.emplace_back(PgCluster::local_database());
        // The device credential the server was given, for the script to type.
        const ScopedEnv user("DAZAVUD_HTTP_USER", std::string(kTestHttpUser));
        const ScopedEnv password("DAZAVUD_HTTP_PASSWORD", std::string(kTestHttpPassword));
        return run(args);
    }

    // The server's log files, for a failure's message.
    std::string server_log() {
        std::string text;
        for (const auto& entry : fs::directory_iterator(server_->process().folder())) {
            if (entry.path().extension() == ".log") text += "\n" + read_file(entry.path());
        }
        return text;
    }

    PrinterCapture kitchen_;
    std::string db_;
    fs::path check_file_;
    std::optional<StoreServer> server_;
};

struct FileCase {
    const char* target;
    const char* source;
    const char* content_type;
};

const FileCase kFiles[] = {
    {"/app/", "app/index.html", "text/html;charset=utf-8"},
    {"/app/index.html", "app/index.html", "text/html;charset=utf-8"},
    {"/app/app.css", "app/app.css", "text/css;charset=utf-8"},
    {"/app/main.js", "app/main.js", "text/javascript;charset=utf-8"},
    {"/app/api.js", "app/api.js", "text/javascript;charset=utf-8"},
    {"/app/format.js", "app/format.js", "text/javascript;charset=utf-8"},
    {"/app/db.js", "app/db.js", "text/javascript;charset=utf-8"},
    {"/app/eventos.js", "app/eventos.js", "text/javascript;charset=utf-8"},
    // The service worker from /app/ itself, so that its scope covers the app.
    {"/app/sw.js", "app/sw.js", "text/javascript;charset=utf-8"},
    {"/app/manifest.webmanifest", "app/manifest.webmanifest", "application/manifest+json"},
    {"/app/icone.svg", "app/icone.svg", "image/svg+xml"},
};

TEST_F(WebApp, ServesItsFilesUnderItsPolicyWithoutCredentials) {
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.target);
        const std::string expected = read_file(fs::path(DAZAVUD_SOURCE_DIR) / c.source);
        ASSERT_FALSE(expected.empty());
        HttpClient client(server_->port());
        const HttpResponse r = client.request("GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_TRUE(r.body == expected) << "the body differs from " << c.source;
        EXPECT_FALSE(r.has_header("WWW-Authenticate"));
        EXPECT_FALSE(r.has_header("Set-Cookie"));
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        const std::string policy = r.header("Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("http"), std::string::npos) << "no other origin: " << policy;
    }
    HttpClient client(server_->port());
    const HttpResponse bare = client.request("GET", "/app");
    EXPECT_EQ(bare.status, 308);
    EXPECT_EQ(bare.header("Location"), "/app/");
    // The API keeps its challenge; nothing else under /app/ exists.
    EXPECT_EQ(client.request("GET", "/api/pedido/pedidos").status, 401);
    EXPECT_EQ(client.request("GET", "/app/missing.js").status, 404);
}

// Sign-in, tables, a table, adding, editing, cancelling, kitchen, reprint and
// check, each write followed by a look at the store (in the script); then the
// printers: the kitchen got the ticket once, the reprint once and the add-on's removal once.
TEST_F(WebApp, WaiterFlowInChromium) {
    ASSERT_EQ(browse("flow"), 0) << "tests/browser/web_app.py flow failed; its output is above";
    const std::optional<CapturedJob> ticket = kitchen_.next_job();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_NE(ticket->ticket.find("X-BURGUER"), std::string::npos);
    EXPECT_NE(ticket->ticket.find("BACON"), std::string::npos);
    EXPECT_NE(ticket->ticket.find("SEM CEBOLA"), std::string::npos);
    EXPECT_EQ(ticket->ticket.find("REFRIGERANTE"), std::string::npos) << "cancelled before sending";
    const std::optional<CapturedJob> reprint = kitchen_.next_job();
    ASSERT_TRUE(reprint.has_value());
    EXPECT_NE(reprint->ticket.find("X-BURGUER"), std::string::npos);
    // The add-on taken off the printed burger reaches the kitchen as a change.
    const std::optional<CapturedJob> change = kitchen_.next_job(std::chrono::seconds(10));
    ASSERT_TRUE(change.has_value());
    EXPECT_NE(change->ticket.find("ALTERADO MESA 12"), std::string::npos) << change->ticket;
    EXPECT_NE(change->ticket.find("X-BURGUER"), std::string::npos);
    EXPECT_EQ(change->ticket.find("BACON"), std::string::npos);
    EXPECT_FALSE(kitchen_.next_job(std::chrono::milliseconds(500)).has_value())
        << "the kitchen got a job more than once";
    EXPECT_EQ(kitchen_.connections(), 3U);
    EXPECT_NE(read_file(check_file_).find("X-BURGUER"), std::string::npos);
    for (const char* shot :
         {"app-entrar.png", "app-mesas.png", "app-mesa.png", "app-adicionar.png"}) {
        EXPECT_TRUE(fs::exists(screenshot_dir() / shot)) << shot;
    }
}

TEST_F(WebApp, WrongPasswordsAndBlockedWaiterAreRefused) {
    EXPECT_EQ(browse("senhas"), 0) << "tests/browser/web_app.py senhas failed; its output is above";
}

// A page of another origin links to a cancel and posts a form to an edit while
// the browser holds the server's credential and session cookie: both are
// refused (the script checks the store), and the app goes on working.
TEST_F(WebApp, OtherSitesPagesCannotWriteThroughTheBrowser) {
    EXPECT_EQ(browse("outro-site"), 0)
        << "tests/browser/web_app.py outro-site failed; its output is above" << server_log();
}

// The server stops while an add, then a kitchen ticket, waits in the store:
// the app says it got no answer, sends the same request again once the server
// is back, and each happens once: the item is in the store once (the script
// checks), the kitchen got one ticket.
TEST_F(WebApp, StoppedServerMidWriteWritesOnce) {
    ASSERT_EQ(browse("queda"), 0) << "tests/browser/web_app.py queda failed; its output is above"
                                  << server_log()
                                  << "\nkitchen connections: " << kitchen_.connections() << "\n"
                                  << server_->process().transcript();
    const std::optional<CapturedJob> ticket = kitchen_.next_job();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_NE(ticket->ticket.find("MISTO QUENTE"), std::string::npos);
    EXPECT_FALSE(kitchen_.next_job(std::chrono::milliseconds(500)).has_value())
        << "the kitchen got the ticket more than once";
}

// The network goes on a table: its data stays, saying how old it is; three
// items added offline wait in the outbox, which outlives the tab closed and
// another opened offline, served by the service worker while the server is
// stopped; with the network back and the waiter signed in
// again, each lands once and in order (the script checks the store).
TEST_F(WebApp, OfflineOutboxOutlivesTheTabAndLandsOnce) {
    ASSERT_EQ(browse("sem-rede"), 0)
        << "tests/browser/web_app.py sem-rede failed; its output is above" << server_log();
    EXPECT_TRUE(fs::exists(screenshot_dir() / "app-fila-sem-rede.png"));
}

// The browser is killed while an add, then a kitchen ticket, waits in the
// store, and started again on its profile: once the waiter signs in, each goes
// again under its key and happens once: the item is in the store once (the
// script checks), the kitchen got one ticket.
TEST_F(WebApp, KilledBrowserResumesItsOutboxOnce) {
    ASSERT_EQ(browse("reinicio"), 0)
        << "tests/browser/web_app.py reinicio failed; its output is above" << server_log();
    const std::optional<CapturedJob> ticket = kitchen_.next_job();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_NE(ticket->ticket.find("MISTO QUENTE"), std::string::npos) << ticket->ticket;
    EXPECT_FALSE(kitchen_.next_job(std::chrono::milliseconds(500)).has_value())
        << "the kitchen got the ticket more than once";
}

// The event stream: another waiter's items show on the table on screen and on
// the tables list within a second, with no polling in between; with the stream
// cut the page says so and polls the table; the stream comes back by itself.
// Its reader's cases run in the page (the script has them).
TEST_F(WebApp, ScreensHearAnotherWaitersItemsFromTheEventStream) {
    ASSERT_EQ(browse("ao-vivo"), 0)
        << "tests/browser/web_app.py ao-vivo failed; its output is above" << server_log();
    EXPECT_TRUE(fs::exists(screenshot_dir() / "app-sem-ao-vivo.png"));
}

// A printed item needs a manager: the app asks for one over the table, a
// reprint given up prints nothing, a wrong manager leaves the soda as it was,
// the right one cancels it and the trail records who approved it and why (the
// script checks the store and the trail). Three wrong waiter passwords lock
// the phone's sign-in out; the app says for how long.
TEST_F(WebApp, ManagerApprovesWhatThePrintedItemCosts) {
    start_server(
        {{"DAZAVUD_MANAGER_APPROVAL", "required"}, {"DAZAVUD_LOGIN_LOCKOUT_FAILURES", "3"}});
    ASSERT_EQ(browse("gerente"), 0)
        << "tests/browser/web_app.py gerente failed; its output is above" << server_log();
    // The kitchen hears of the cancellation, and of nothing else.
    const std::optional<CapturedJob> cancelled = kitchen_.next_job(std::chrono::seconds(10));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_NE(cancelled->ticket.find("CANCELADO MESA 3"), std::string::npos) << cancelled->ticket;
    EXPECT_NE(cancelled->ticket.find("REFRIGERANTE"), std::string::npos) << cancelled->ticket;
    EXPECT_EQ(cancelled->ticket.find("X-BURGUER"), std::string::npos) << cancelled->ticket;
    EXPECT_FALSE(kitchen_.next_job(std::chrono::milliseconds(500)).has_value())
        << "the reprint given up reached the kitchen";
    EXPECT_TRUE(fs::exists(screenshot_dir() / "app-gerente.png"));
}

}  // namespace
}  // namespace dz::test
