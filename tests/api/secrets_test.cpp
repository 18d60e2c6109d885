// Secrets stay out of what the server writes: the real executable with debug
// logging goes through good and bad logins, session cookies, diagnostic routes
// and store failures; then its log files, console output and every answer are
// searched for the HTTP password (also as Base64 credentials), the passwords
// tried, the cipher key, the database passwords and the session ids it issued.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data/UFuncoes.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace {

using dz::test::HttpClient;
using dz::test::HttpResponse;

// These values are distinctive and none contains another, so a hit in the logs is no accident and
// points to one secret.
constexpr const char* kHttpPassword = "Hs7-Pass:word";  // ':' never accepted, still a secret
constexpr const char* kGoodPassword = "Hs7-GoodSecret";
constexpr const char* kWrongPassword = "Hs7-WrongTry";
constexpr const char* kDbPassword = "Db9-StoreSecret";
constexpr const char* kLocalDbPassword = "Ld4-LocalSecret";

// Takes what lies between the first '=' and the first ';' of Set-Cookie. Without a ';' the count
// wraps to a huge number and substr stops at the end of the string; without a cookie the result is
// empty.
std::string session_id(const HttpResponse& r) {
    const std::string cookie = r.header("Set-Cookie");
    const auto eq = cookie.find('=');
    const auto semi = cookie.find(';');
    return eq == std::string::npos ? std::string() : cookie.substr(eq + 1, semi - eq - 1);
}

// Binary, so the bytes are searched as they were written. A file that can't be opened reads as
// empty, so callers need a check that something was found.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starts a server for each test and keeps every answer got through send(), so that a test can
// first produce traffic and then search all of it. Tests must check started_ before anything else
// and stop the process before reading its files.
class Secrets : public testing::Test {
  protected:
    // The environment must be complete before start_listening. The secrets go in that way and not
    // through the settings file, which the search below reads as well.
    Secrets() : port_(dz::test::free_port()), db_(dz::test::PgCluster::instance().demo_database()) {
        // The most talkative level in use here, so the search covers debug lines too.
        process_.set_env("DAZAVUD_LOG_LEVEL", "debug");
        process_.set_env("DAZAVUD_HTTP_PASSWORD", kGoodPassword);
        process_.set_env("DAZAVUD_DB_PASSWORD", kDbPassword);
        process_.set_env("DAZAVUD_LOCALDB_PASSWORD", kLocalDbPassword);
        process_.set_env("DAZAVUD_CIPHER_KEY", std::string(dz::test::kOtherCipherKey));
        // Kept in a member because gtest's ASSERT macros can't be used in a constructor.
        started_ = process_.start_listening(dz::test::cluster_settings(db_, port_), port_);
    }

    // A new client per request carries nothing over from the last one: a session is sent only when
    // the test passes the Cookie header itself.
    HttpResponse send(const std::string& method, const std::string& target,
                      const dz::test::HeaderList& headers, const std::string& body = {}) {
        HttpClient client(port_);
        HttpResponse r = client.request(method, target, headers, body);
        answers_.push_back(r);
        return r;
    }
    HttpResponse with_password(const std::string& user, const std::string& password,
                               const std::string& target) {
        return send("GET", target,
                    {{"Authorization", dz::test::basic_authorization(user, password)}});
    }

    std::uint16_t port_;
    std::string db_;
    dz::test::ServerProcess process_;
    bool started_ = false;
    std::vector<HttpResponse> answers_;
};

// Works in three stages: traffic that handles each secret, a stop, then one search over files,
// console and answers. Each secret must really have reached the server, or not finding it would
// prove nothing.
TEST_F(Secrets, NoSecretInLogsConsoleOrAnswers) {
    ASSERT_TRUE(started_) << process_.transcript();
    const std::string user(dz::test::kTestHttpUser);
    std::vector<std::string> sessions;

    // Good login, then the session alone, then a session that a 401 ends.
    const auto good = with_password(user, kGoodPassword, "/api/produtos/grupos");
    ASSERT_EQ(good.status, 200) << good.body;
    sessions.push_back(session_id(good));
    // rfind with position 0 is a starts-with test. It also fails on an empty id, which the cookie
    // requests below couldn't use.
    ASSERT_EQ(sessions.back().rfind("DT", 0), 0U);
    // No Authorization header: the cookie alone has to be enough.
    EXPECT_EQ(send("GET", "/api/usuarios", {{"Cookie", "dtsessionid=" + sessions.back()}}).status,
              200);
    EXPECT_EQ(
        send("GET", "/system/serverconfig.info", {{"Cookie", "dtsessionid=" + sessions.back()}})
            .status,
        200);
    EXPECT_EQ(
        send("GET", "/system/describeplatform.info", {{"Cookie", "dtsessionid=" + sessions.back()}})
            .status,
        200);

    // Bad logins of every shape.
    EXPECT_EQ(with_password(user, kWrongPassword, "/api/usuarios").status, 401);
    EXPECT_EQ(with_password("intruso", kWrongPassword, "/api/usuarios").status, 401);
    EXPECT_EQ(with_password(user, kHttpPassword, "/api/usuarios").status, 401);
    // The right password, sent in clear under a scheme that doesn't fit. It must be refused, and a
    // log line quoting the rejected header would give it away.
    EXPECT_EQ(
        send("GET", "/api/usuarios", {{"Authorization", std::string("Bearer ") + kGoodPassword}})
            .status,
        401);
    EXPECT_EQ(
        send("GET", "/api/usuarios", {{"Authorization", std::string("Digest ") + kGoodPassword}})
            .status,
        401);
    EXPECT_EQ(
        send("GET", "/api/usuarios", {{"Authorization", std::string("Basic ") + kGoodPassword}})
            .status,
        401);
    // Good credentials on an unknown route give 404 and not 401, so this request gets past the
    // login.
    EXPECT_EQ(send("GET", "/nowhere",
                   {{"Authorization", dz::test::basic_authorization(user, kGoodPassword)}})
                  .status,
              404);

    // The cipher key at work: a name search the device enciphers.
    dz::data::install_cipher_key(dz::test::kOtherCipherKey);
    // The test process installs the same key the server got from its environment, so that the
    // server can decipher the path segment built here.
    const auto search =
        with_password(user, kGoodPassword,
                      "/api/produtos/listarprodutos/" + dz::data::CifrarTexto("C", "A") + "/0/0");
    EXPECT_EQ(search.status, 200) << search.body;
    sessions.push_back(session_id(search));

    // Store failures: a refused filter, a missing table for a read and a write.
    const auto filter =
        with_password(user, kGoodPassword, "/api/produtos/produtos/senha%20%3D%20'x'");
    EXPECT_EQ(filter.status, 500) << filter.body;
    // Done behind the running server's back, and only after the requests that need these tables:
    // the same grupos route answered 200 above and must now fail.
    dz::test::PgCluster::instance().exec(db_,
                                         "drop table arqgru cascade; drop table arqmesas cascade");
    const auto store = with_password(user, kGoodPassword, "/api/produtos/grupos");
    EXPECT_EQ(store.status, 500) << store.body;
    // The store's message (its table's name) only in the log, under the answer's incident.
    EXPECT_EQ(store.body.find("arqgru"), std::string::npos) << store.body;
    // The client gets a general sentence with an incident to quote; the details stay in the log.
    EXPECT_NE(store.body.find("\"message\":\"O banco de dados recusou a operação (ocorrência "),
              std::string::npos)
        << store.body;
    const auto write = with_password(user, kGoodPassword, "/api/pedido/abrirmesa/12/5/ANA");
    EXPECT_EQ(write.status, 200);
    // This write reports a store failure as status 200 with ERRO, unlike the read above. The
    // answer gives no reason, so the log has to.
    EXPECT_EQ(write.body, R"({"mensagem":"ERRO"})");
    // Collects the ids of all sessions issued along the way. The DT prefix leaves out the expired
    // cookies sent with a 401; ids already in the list only get searched twice.
    for (const auto& r : answers_) {
        if (r.header("Set-Cookie").rfind("dtsessionid=DT", 0) == 0)
            sessions.push_back(session_id(r));
    }
    // Stopped before the files are read, so the log is complete and nobody writes to it meanwhile.
    EXPECT_EQ(process_.stop(), 0);

    std::string written = process_.output() + process_.errors();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(process_.folder())) {
        // The executable lies in the same folder but isn't something the run wrote.
        if (!entry.is_regular_file() || entry.path() == process_.binary()) continue;
        written += read_all(entry.path());
        ++files;
    }
    // With the two finds below, this guards against an empty search: without any text to look
    // through, every "not found" would pass.
    ASSERT_GE(files, 2U);  // the settings file and at least one log file
    // The log did record this run: its routed requests and its store failure.
    EXPECT_NE(written.find("GetGrupos"), std::string::npos);
    EXPECT_NE(written.find("arqgru"), std::string::npos);
    // A write that answered ERRO leaves its reason in the log.
    EXPECT_NE(written.find("[EDatabaseError] relation \"arqmesas\" does not exist"),
              std::string::npos);

    // The Base64 forms are listed separately because a search for the plain password can't find
    // them. The first of each pair is a label, so that a failure can be reported without printing
    // the secret.
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"HTTP password", kGoodPassword},
        {"password tried", kWrongPassword},
        {"password with a colon tried", kHttpPassword},
        {"Base64 credentials", dz::test::base64(user + ":" + kGoodPassword)},
        {"Base64 of a wrong login", dz::test::base64(user + ":" + kWrongPassword)},
        {"cipher key", std::string(dz::test::kOtherCipherKey)},
        {"database password", kDbPassword},
        {"local database password", kLocalDbPassword},
    };
    for (const auto& id : sessions) secrets.emplace_back("session id", id);
    for (const auto& [what, secret] : secrets) {
        // find() locates an empty string at position 0 of any text, which would blame the server
        // for a leak when the test had merely failed to get a value.
        ASSERT_FALSE(secret.empty()) << what;
        EXPECT_EQ(written.find(secret), std::string::npos) << what << " written by the server";
        // Bodies only: the Set-Cookie header has to carry the session id.
        for (const auto& r : answers_) {
            EXPECT_EQ(r.body.find(secret), std::string::npos)
                << what << " in an answer: " << r.body.substr(0, 200);
        }
    }
}

// A log entry per line: a value (a decoded path, a user name, a store's
// message) never starts an entry of its own.
TEST_F(Secrets, LogValuesCannotForgeEntriesAndFailedLoginsAreWarned) {
    ASSERT_TRUE(started_) << process_.transcript();
    // Has the exact form of a real entry, so if the line break before it reached the log raw, it
    // would pass for one.
    const std::string forged =
        "2027-01-01 20:00:00.000 [99999] info [dmvcframework] GET:/api/usuarios [127.0.0.1] -> "
        "GetUsuarios - 200 OK FORGED";
    // Percent-encodes all but letters, digits and three marks: a space, 0x20, becomes "%20".
    // Slashes are encoded too, so the text stays one path segment. The casts keep a negative char
    // from reaching isalnum or the table index.
    std::string encoded;
    for (const char c : forged) {
        static constexpr std::string_view kHex = "0123456789ABCDEF";
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == ':') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[static_cast<unsigned char>(c) >> 4U];
            encoded += kHex[static_cast<unsigned char>(c) & 0xFU];
        }
    }
    // %0D%0A decodes to a carriage return and line feed, right where the forged entry should
    // start.
    EXPECT_EQ(send("GET", "/nope%0D%0A" + encoded, {}).status, 404);
    // The line break travels inside the Base64 text, so the header itself stays well formed and
    // the break only appears once the server decodes it.
    EXPECT_EQ(with_password("ana\r\nFORGED", kWrongPassword, "/api/usuarios").status, 401);
    EXPECT_EQ(with_password("bruno", kWrongPassword, "/api/usuarios").status, 401);
    // Not Base64 at all, so there is no user name to log. It still counts as a refused login and
    // gets a warning.
    EXPECT_EQ(send("GET", "/api/usuarios", {{"Authorization", "Basic %%%"}}).status, 401);
    EXPECT_EQ(send("GET", "/api/usuarios", {}).status, 401);  // no credentials: no login tried
    EXPECT_EQ(process_.stop(), 0);

    const std::string log = read_all(process_.folder() / "dazavud.log");
    // What each line must look like: time with milliseconds, a number in brackets, the level and
    // the tag. The rest of a value broken over two lines would fail this.
    const std::regex entry(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] (debug|info|warning|error) \[dmvcframework\] .*)");
    std::istringstream lines(log);
    std::size_t count = 0;
    std::vector<std::string> warnings;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, entry)) << line;
        // Catches a line that FORGED starts, as a raw break in the user name would give: find then
        // returns npos for the missing tag, which is larger than any position.
        EXPECT_FALSE(line.find("FORGED") != std::string::npos &&
                     line.find("FORGED") < line.find("[dmvcframework]"))
            << line;
        // Brackets included, so the level is matched and not the mere word in a message.
        if (line.find("] warning [") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_GT(count, 5U);
    // The fully forged entry fits the pattern above, so this is the check that pins it: the break
    // must appear as the literal characters \r\n, in the middle of the request's own entry.
    EXPECT_NE(log.find("GET:/nope\\r\\n2027-01-01 20:00:00.000"), std::string::npos) << log;
    // One warning per refused login, the user name escaped, never the password.
    ASSERT_EQ(warnings.size(), 3U) << log;
    // The requests went out one after another, so the warnings stand in that order. The fatal size
    // check above makes the indexing valid.
    EXPECT_NE(warnings[0].find("Login failed for user \"ana\\r\\nFORGED\" [127.0.0.1] on "
                               "GET:/api/usuarios"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("for user \"bruno\""), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("not Basic user:password"), std::string::npos) << warnings[2];
    EXPECT_EQ(log.find(kWrongPassword), std::string::npos);
}

// A store that does not answer: the answer says so, never where the store is.
TEST(StoreAway, AnswersSayTheStoreDidNotAnswerAndTheLogSaysWhere) {
    const std::uint16_t port = dz::test::free_port();
    // A host that is an absolute path makes the PostgreSQL client look for a socket in that
    // folder. The process id makes the name unlikely to exist.
    const std::string nowhere =
        (std::filesystem::temp_directory_path() / ("dz-no-store-" + std::to_string(getpid())))
            .string();
    dz::test::IniValues values = dz::test::cluster_settings("postgres", port);
    // Both hosts are moved, so no connection can succeed by way of the other.
    values.host_server = nowhere;
    values.host_dbtirvel = nowhere;
    dz::test::ServerProcess process;
    // The server has to come up and listen even though its store is out of reach.
    ASSERT_TRUE(process.start_listening(values, port)) << process.transcript();
    HttpClient client(port);
    const auto list =
        client.request("GET", "/api/produtos/grupos", dz::test::test_user_authorization());
    const auto post = client.request(
        "POST", "/api/pedido/additem",
        [] {
            auto h = dz::test::test_user_authorization();
            h.emplace_back("Content-Type", "application/json");
            return h;
        }(),
        R"({"codmesa":1,"id":1})");
    EXPECT_EQ(process.stop(), 0);
    EXPECT_EQ(list.status, 500);
    EXPECT_NE(list.body.find("\"classname\":\"EDatabaseError\""), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"message\":\"O banco de dados não respondeu (ocorrência "),
              std::string::npos)
        << list.body;
    // A store that doesn't answer gives this write a 500, not the 200 with ERRO that a statement
    // refused by the store gives in the test above.
    EXPECT_EQ(post.status, 500);
    EXPECT_EQ(post.reason.rfind("O banco de dados não respondeu (ocorrência ", 0), 0U)
        << post.reason;
    // The word "socket" is looked for as well, since the client library's own message would bring
    // it along even without the path.
    for (const auto* r : {&list, &post}) {
        EXPECT_EQ(r->body.find(nowhere), std::string::npos) << r->body;
        EXPECT_EQ(r->body.find("socket"), std::string::npos) << r->body;
        EXPECT_EQ(r->reason.find(nowhere), std::string::npos);
        EXPECT_EQ(r->header("Cache-Control"), "no-store");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
    // The operator still needs the place, so it must be in the log.
    EXPECT_NE(read_all(process.folder() / "dazavud.log").find(nowhere), std::string::npos);
}

// A caller must not learn from the answer whether a user name exists. The unknown name and the
// name in capitals come with the right password, so only the name can be at fault there.
TEST_F(Secrets, UnknownUserAndWrongPasswordAnswerAlike) {
    ASSERT_TRUE(started_) << process_.transcript();
    const auto unknown = with_password("intruso", kGoodPassword, "/api/usuarios");
    const auto wrong =
        with_password(std::string(dz::test::kTestHttpUser), kWrongPassword, "/api/usuarios");
    const auto user_case = with_password("VARENTIS", kGoodPassword, "/api/usuarios");
    // The expired cookie carries fresh GUIDs; only their places must agree.
    const std::regex guid(R"(\{[0-9A-F-]{36}\})");
    // Flattens status, reason, headers in their order and body into one text, so any difference
    // fails the comparison. Date is left out because the clock may tick between requests.
    const auto shape = [&](const HttpResponse& r) {
        std::string text = std::to_string(r.status) + " " + r.reason + "\n";
        for (const auto& [name, value] : r.headers) {
            if (name != "Date")
                text += name + ": " + std::regex_replace(value, guid, "{GUID}") + "\n";
        }
        return text + "\n" + r.body;
    };
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(shape(unknown), shape(wrong));
    EXPECT_EQ(shape(unknown), shape(user_case));
    // Shows that the expired cookie was present and its GUIDs replaced, so the equal shapes above
    // did compare it.
    EXPECT_NE(shape(unknown).find("invalid{GUID}"), std::string::npos) << shape(unknown);
}

}  // namespace
