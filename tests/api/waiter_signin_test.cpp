// Waiters signed in by the server, through the real executable, store and
// local database: who may sign in, what a token makes of a write, when a
// token stops working, the setting that keeps passwords off the wire, and the
// secrets that never reach the log.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"
#include "support/store_seed.hpp"

namespace dz::test {
namespace {

namespace json = boost::json;

// Compared with the whole body, byte for byte, so an added space or field in an answer fails the
// tests. A refused write still answers status 200 with kErro; the reason travels in the
// X-Dazavud-Recusa header, which is why the tests read both. Only sign-in's own refusal,
// kRecusado, comes with a 403.
constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";
constexpr std::string_view kRecusado = R"({"erro":"Usuário ou senha inválidos."})";

PgCluster& pg() { return PgCluster::instance(); }

// The back office's users: one of each kind sign-in tells apart, with
// passwords no other text of an answer holds.
constexpr std::string_view kUsuarios =
    "insert into arqven (codven, nomven) values ('001', 'ANA VENDEDORA'), ('009', 'OUTRO');"
    "insert into arqusuarios (codusu, nomusu, senusu, senusumd5, usubloq, acessomobile, codven)"
    " values (5, 'ANA', 'Ana-1234', null, 'N', 'S', '001'),"
    "        (6, 'BIA', 'Bia-bloq', null, 'S', 'S', null),"
    "        (7, 'CAIO', 'Caio-desk', null, 'N', 'N', null),"
    "        (8, 'DORA', '', null, 'N', 'S', null),"
    "        (9, 'EDU', '   ', upper(md5('Edu-md5')), 'N', 'S', null),"
    "        (10, 'FABI', 'Fabi-pad  ', null, 'N', 's', null),"
    "        (11, 'GIL', 'Gil-blocks', null, 'N', 'S', null),"
    "        (12, 'GEMEO', 'Gemeo-1', null, 'N', 'S', null),"
    "        (12, 'GEMEA', 'Gemeo-1', null, 'N', 'S', null);"
    "insert into arqusuarios (codusu, nomusu, senusu, usubloq, acessomobile, ususuper)"
    " values (13, 'GERENTE', 'Ger-9876', 'N', 'S', 'S');"
    "insert into arqgru (codgru, nomgru) values ('0001', 'PIZZAS')";
// Every password and digest above, to look for in answers and the log.
const std::vector<std::string> kSegredos = {"Ana-1234", "Bia-bloq",   "Caio-desk", "Edu-md5",
                                            "Fabi-pad", "Gil-blocks", "Gemeo-1",   "Ger-9876"};

// Turns a token into the form in which the local database keeps it, so a test can find the token's
// row by its digest. EVP_Digest hashes in one call and sets length; the buffer has room for the
// longest digest, so only the first length bytes are turned into hex. The letters are lowercase,
// and the SQL comparison with the digest column depends on that.
std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), md.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        // The high half of the byte goes first: 0x3C gives "3", then "c". Swapping these two lines
        // would yield a digest that matches no row.
        hex += kHex[md[i] >> 4U];
        hex += kHex[md[i] & 0x0FU];
    }
    return hex;
}

// The password is pasted into the JSON without escaping, so it must hold no double quote or
// backslash. Single quotes are fine, as in the case that types an SQL expression as the password.
std::string entrada(int codusu, std::string_view senha) {
    return R"({"codusu":)" + std::to_string(codusu) + R"(,"senha":")" + std::string(senha) +
           R"("})";
}

// An additem body for table 12, one pizza at 30. The caller picks the id so that it can read back
// exactly that row, and picks codven and nomven, the seller the body claims, so that the row shows
// whether the claim or the token's waiter was written.
std::string item(int id, std::string_view codven, std::string_view nomven) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"codmesa":12,"codgru":"0001","codpro":"000010","nompro":"PIZZA","qtdpro":1,)"
           R"("valbai":30,"valtot":30,"preven":30,"codven":")" +
           std::string(codven) + R"(","nomven":")" + std::string(nomven) + R"("})";
}

// Opened in binary so that the bytes searched are the bytes written. A file that can't be opened
// gives an empty string, not an error.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One dazavud on a store of its own, sharing a local database of the test's
// own with any other server of the test.
class Server {
  public:
    // The environment and the settings must be complete before start_listening, since the child
    // process takes its environment when it starts. A server that doesn't come up leaves
    // listening_ false instead of throwing, so each test asserts listening() first and prints the
    // transcript if that fails.
    Server(const std::string& db, const std::string& local,
           const std::map<std::string, std::string>& env = {})
        : port_(free_port()) {
        for (const auto& [name, value] : env) process_.set_env(name, value);
        IniValues values = cluster_settings(db, port_);
        values.database_dbtirvel = local;
        // An empty name stands for a store without a local database. Clearing the host is what
        // switches it off: the test of bad settings clears the host alone and gets the same
        // effect.
        if (local.empty()) values.host_dbtirvel.clear();
        listening_ = process_.start_listening(values, port_);
    }

    // Sends the device's own Basic login first, then the caller's headers. A body without a
    // Content-Type goes out as JSON; an empty body gets no type at all. The look for a given
    // Content-Type is case-sensitive, so callers must spell the header exactly so or two would be
    // sent.
    HttpResponse request(std::string_view method, std::string_view target, HeaderList headers = {},
                         std::string_view body = {}) {
        HeaderList all = test_user_authorization();
        all.insert(all.end(), headers.begin(), headers.end());
        const bool typed = std::any_of(headers.begin(), headers.end(),
                                       [](const auto& h) { return h.first == "Content-Type"; });
        if (!body.empty() && !typed) all.emplace_back("Content-Type", "application/json");
        return HttpClient(port_).request(method, target, all, body);
    }
    HttpResponse entrar(int codusu, std::string_view senha, const std::string& local_address = {}) {
        HeaderList headers = test_user_authorization();
        headers.emplace_back("Content-Type", "application/json");
        return HttpClient(port_, "127.0.0.1", local_address)
            .request("POST", "/api/garcom/entrar", headers, entrada(codusu, senha));
    }
    // The token of a sign-in that must succeed.
    std::string token(int codusu, std::string_view senha) {
        // EXPECT and not ASSERT, because ASSERT can only return from a function without a result.
        // A failed sign-in therefore marks the test as failed and hands back an empty string,
        // which add_item treats as no token.
        const auto r = entrar(codusu, senha);
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return {};
        return std::string(json::parse(r.body).at("token").as_string());
    }
    // Sends the header even when the token is empty. An empty header and an absent one are
    // different cases for the server, and add_item covers the absent one by leaving the header
    // out.
    static HeaderList with(const std::string& token) { return {{"X-Garcom-Token", token}}; }
    // The body claims seller 009, OUTRO, whoever is signed in. A row with 009 thus shows that the
    // body's seller stood, and one with 001, ANA VENDEDORA, that the token of user 5 replaced it.
    // Headers in more, such as an Idempotency-Key, follow the token.
    HttpResponse add_item(int id, const std::string& token, HeaderList more = {}) {
        HeaderList headers = token.empty() ? HeaderList{} : with(token);
        headers.insert(headers.end(), more.begin(), more.end());
        return request("POST", "/api/pedido/additem", headers, item(id, "009", "OUTRO"));
    }

    [[nodiscard]] bool listening() const { return listening_; }
    ServerProcess& process() { return process_; }
    // Standard output, standard error and every log file of the run.
    std::string everything_written() {
        // Called after the process has been stopped, so that the log files are complete when they
        // are read. The search goes through the run's folder and its subfolders and takes only
        // files ending in .log; the settings file and other files there are not part of the text.
        std::string all = process_.transcript();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(process_.folder())) {
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                all += read_all(entry.path());
        }
        return all;
    }

  private:
    std::uint16_t port_;
    ServerProcess process_;
    bool listening_ = false;
};

// Gives each test a store database with the users already in it and an empty local database. The
// servers are started by the tests themselves, because the environment differs from test to test
// and some need two servers on the same pair of databases.
class WaiterSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        local_ = pg().blank_database();
        pg().exec(db_, kUsuarios);
    }
    std::string value(const std::string& sql) { return pg().value(db_, sql); }
    std::string local_value(const std::string& sql) { return pg().value(local_, sql, "postgres"); }
    // The tables a refused write might touch, as one value to compare before and after. Sequences
    // are not in it, so a test that cares about a consumed id has to read the sequence itself.
    std::string writes() {
        return pg().snapshot(db_, {"arqmesas", "arqmesasitens", "arqmesasadicionais"});
    }

    std::string db_;
    std::string local_;
};

// ---- who may sign in ----

struct Caso {
    const char* nome;
    int codusu;
    const char* senha;
    bool entra;
};

TEST_F(WaiterSignIn, OnlyAnAllowedUserWithTheRightPasswordSignsInAndEveryRefusalIsAlike) {
    Server server(db_, local_);
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    // The rows lean on the seeded users. User 9 has only blanks as plain password, so the stored
    // digest decides; user 8 has neither, so even an empty password must fail; code 12 belongs to
    // two rows with the same password, and the match is refused because the code names no single
    // user. The nine refusals in a row, from "wrong password" to "something typed", must stay
    // under the default lockout: a 429 among them would fail the 403 check.
    const Caso casos[] = {
        {"right password", 5, "Ana-1234", true},
        {"wrong password", 5, "Ana-12345", false},
        {"another user's password", 5, "Gil-blocks", false},
        {"the stored text in another letter case", 5, "ana-1234", false},
        {"empty password", 5, "", false},
        {"no such user", 99, "Ana-1234", false},
        {"blocked", 6, "Bia-bloq", false},
        {"without mobile access", 7, "Caio-desk", false},
        {"without any password", 8, "", false},
        {"without any password, something typed", 8, "x", false},
        {"MD5 only, right password", 9, "Edu-md5", true},
        {"MD5 only, wrong password", 9, "Edu-MD5", false},
        {"MD5 only, the digest typed", 9, "upper(md5('Edu-md5'))", false},
        {"blank-padded password, typed without the blanks", 10, "Fabi-pad", true},
        {"two users under one code", 12, "Gemeo-1", false},
    };
    // Replaced at each refusal, so a refusal is compared with the one just before it; as equality
    // carries along the chain, all of them must be alike. Beyond status and body, the reason, the
    // Content-Type and the number of headers are compared, so an extra header for, say, a blocked
    // user would show.
    std::optional<HttpResponse> first_refusal;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto r = server.entrar(c.codusu, c.senha);
        for (const auto& segredo : kSegredos) EXPECT_EQ(r.body.find(segredo), std::string::npos);
        if (!c.entra) {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, kRecusado);
            if (first_refusal) {
                EXPECT_EQ(r.reason, first_refusal->reason);
                EXPECT_EQ(r.header("Content-Type"), first_refusal->header("Content-Type"));
                EXPECT_EQ(r.headers.size(), first_refusal->headers.size());
            }
            first_refusal = r;
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        const json::object o = json::parse(r.body).as_object();
        EXPECT_EQ(o.at("codusu").as_int64(), c.codusu);
        // The lifetime in seconds when no setting changes it. DAZAVUD_WAITER_TOKEN_MINUTES is
        // given in minutes, so this is 60 minutes times 60.
        EXPECT_EQ(o.at("expira").as_int64(), 3600);
        // The test without a local database sends 43 letters "A" as something that looks like a
        // token; if this length changes, that string has to change with it.
        EXPECT_EQ(o.at("token").as_string().size(), 43U);
    }
    // The user, seller and seller's name of a waiter with a seller, as GetUsuario names them.
    const auto ana = server.entrar(5, "Ana-1234");
    const json::object o = json::parse(ana.body).as_object();
    EXPECT_EQ(o.at("nomusu").as_string(), "ANA");
    EXPECT_EQ(o.at("codven").as_string(), "001");
    EXPECT_EQ(o.at("nomven").as_string(), "ANA VENDEDORA");
    // codusu, nomusu, codven, nomven, token and expira make six. A seventh field, such as a
    // password passed along from the user's row, would fail here even if its text were not one of
    // kSegredos.
    EXPECT_EQ(o.size(), 6U);
}

// Guessing a waiter's password with the device's credential is slowed and
// then locked out per address, whatever the right Basic credential on each
// request; another address signs in at once.
TEST_F(WaiterSignIn, GuessingFromOneAddressIsLockedOutWhileAnotherSignsIn) {
    // Small numbers keep the test quick: the delays are 1 to 2 ms, and the sixth failure locks the
    // address out. The lockout's own length is left at its default, which the log line checked
    // below gives as 600 s.
    Server server(db_, local_,
                  {{"DAZAVUD_LOGIN_FREE_FAILURES", "2"},
                   {"DAZAVUD_LOGIN_FIRST_DELAY_MS", "1"},
                   {"DAZAVUD_LOGIN_MAX_DELAY_MS", "2"},
                   {"DAZAVUD_LOGIN_LOCKOUT_FAILURES", "6"}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    std::vector<int> statuses;
    // Stops at the first answer that isn't 403. With a limit of 6, guesses 0 to 5 are checked and
    // answered 403, and guess 6 meets the lockout and gets 429. The limit of ten rounds only ends
    // the loop if the lockout never comes.
    for (int i = 0; i < 10; ++i) {
        statuses.push_back(server.entrar(5, "palpite-" + std::to_string(i)).status);
        if (statuses.back() != 403) break;
    }
    EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403, 403, 403, 429}));
    const auto locked = server.entrar(5, "Ana-1234");
    EXPECT_EQ(locked.status, 429) << "the right password, unverified while locked out";
    EXPECT_EQ(locked.reason, "Too Many Requests");
    EXPECT_FALSE(locked.header("Retry-After").empty());
    EXPECT_EQ(locked.body.find("token"), std::string::npos);
    EXPECT_EQ(server.entrar(5, "Ana-1234", "127.0.0.2").status, 200);
    EXPECT_EQ(server.request("GET", "/api/usuario/5").status, 200)
        << "the device's own logins are not locked out";
    EXPECT_EQ(server.process().stop(), 0);
    const std::string logged = server.everything_written();
    EXPECT_NE(logged.find("Login locked out [127.0.0.1] for 600 s after failed logins, the last "
                          "for waiter 5"),
              std::string::npos)
        << logged;
    // All the guesses share this prefix, so one search covers every one of them.
    EXPECT_EQ(logged.find("palpite-"), std::string::npos);
    EXPECT_EQ(logged.find("Ana-1234"), std::string::npos);
}

// Where approval is required, cancelling a printed item needs a manager: the
// signed-in waiter when one, or a manager's code and password with the
// request. Refused, it writes nothing and says why; an unprinted item needs none.
TEST_F(WaiterSignIn, CancellingAPrintedItemNeedsAManagersApproval) {
    pg().exec(db_,
              "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
              " (12, '2024-03-05', '19:00:00', 'O');"
              "insert into arqmesasitens (id, idlan, codmesa, nompro, qtdpro, valbai, valtot,"
              " sitlan, nomven, horite, impresso) values"
              " (1, 1, 12, 'PIZZA', 2, 7.5, 15, 'V', 'ANA', '19:05:00', 'S'),"
              " (2, 2, 12, 'SUCO', 1, 5, 5, 'V', 'ANA', '19:06:00', 'N'),"
              " (3, 3, 12, 'BOLO', 1, 5, 5, 'V', 'ANA', '19:07:00', 'S'),"
              " (4, 4, 12, 'CAFE', 1, 5, 5, 'V', 'ANA', '19:08:00', 'S')");
    Server server(db_, local_, {{"DAZAVUD_MANAGER_APPROVAL", "required"}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const auto sitlan = [&](int id) {
        return value("select sitlan from arqmesasitens where id = " + std::to_string(id));
    };
    // A manager approves a single request this way, without signing in: code, colon and password,
    // encoded as in a Basic login. The text "treze" has no colon and so can't be split into a code
    // and a password.
    const auto gerente = [](std::string_view code_and_password) {
        return HeaderList{{"X-Gerente", "Basic " + base64(code_and_password)}};
    };
    struct Pedido {
        const char* nome;
        int item;
        HeaderList headers;
        bool cancels;
    };
    const std::string waiter = server.token(5, "Ana-1234");
    const std::string manager = server.token(13, "Ger-9876");
    // The order matters. Item 1 is tried five times without a valid approval and must still be "V"
    // each time, so the row that finally cancels it comes after those. The manager's token then
    // needs another printed item, number 3, and item 4 is kept for the edits and add-ons below.
    // Only user 13 has ususuper set.
    const Pedido pedidos[] = {
        {"a printed item, no approval", 1, {}, false},
        {"a waiter's token is no manager's", 1, Server::with(waiter), false},
        {"a waiter's own password is no manager's", 1, gerente("5:Ana-1234"), false},
        {"a manager's wrong password", 1, gerente("13:Ger-0000"), false},
        {"a header that is no code and password", 1, gerente("treze"), false},
        {"an unprinted item needs none", 2, {}, true},
        {"a manager's code and password", 1, gerente("13:Ger-9876"), true},
        {"a manager signed in", 3, Server::with(manager), true},
    };
    for (const Pedido& p : pedidos) {
        SCOPED_TRACE(p.nome);
        const auto r = server.request("GET", "/api/pedido/excluiritem/12/" + std::to_string(p.item),
                                      p.headers);
        EXPECT_EQ(r.body, p.cancels ? kSucesso : kErro);
        // An absent header reads as an empty string here, so one comparison covers both outcomes.
        EXPECT_EQ(r.header("X-Dazavud-Recusa"), p.cancels ? "" : "gerente-obrigatorio");
        EXPECT_EQ(sitlan(p.item), p.cancels ? "C" : "V");
    }
    // Reducing a printed item needs approval too; adding to it does not.
    const std::string menos = R"({"idlan":4,"codmesa":12,"qtdpro":0.5,"valtot":2.5,"obs":""})";
    const std::string mais = R"({"idlan":4,"codmesa":12,"qtdpro":3,"valtot":15,"obs":""})";
    EXPECT_EQ(server.request("POST", "/api/pedido/editaritem", {}, menos).body, kErro);
    // The quantity comes back as text with four decimals, so the comparison is with "1.0000" and
    // not "1".
    EXPECT_EQ(value("select qtdpro from arqmesasitens where id = 4"), "1.0000");
    EXPECT_EQ(server.request("POST", "/api/pedido/editaritem", {}, mais).body, kSucesso);
    EXPECT_EQ(value("select qtdpro from arqmesasitens where id = 4"), "3.0000");

    // Removing a printed item's add-ons, one or all, and printing it again
    // cost the restaurant too: refused without a manager, done with one.
    pg().exec(db_, std::string(kNullKitchenSql) +
                       "; insert into arqmesasadicionais (id, codmesa, iditemmesa,"
                       " idadicionalitem, nompro, valor) values (70, 12, 4, 7, 'CHANTILLY', 2),"
                       " (71, 12, 4, 8, 'CANELA', 1)");
    const auto addons = [&] {
        return value("select count(*) from arqmesasadicionais where iditemmesa = 4");
    };
    // Each case runs on what the last one left: two add-ons, then one, then none. The ticket case
    // removes nothing, so its count stays 0 and its success shows only in the body and the absent
    // refusal header. Reordering the cases means working out the after values again.
    const struct {
        const char* nome;
        std::string target;
        std::string after;  // the add-ons left once it is done
    } costly[] = {
        {"one add-on", "/api/pedido/excluiradicionalitemmesa/4/70/2/12", "1"},
        {"every add-on", "/api/pedido/excluiradicionaismesa/12/4", "0"},
        {"the kitchen ticket again", "/api/pedido/imprimiritemcozinha/12/4", "0"},
    };
    for (const auto& c : costly) {
        SCOPED_TRACE(c.nome);
        // Read before the refused request so that the same target can be tried twice: once without
        // a manager, where the count must not move, and once with one.
        const std::string before = addons();
        const auto refused = server.request("GET", c.target);
        EXPECT_EQ(refused.header("X-Dazavud-Recusa"), "gerente-obrigatorio") << refused.body;
        EXPECT_EQ(addons(), before);
        const auto done = server.request("GET", c.target, gerente("13:Ger-9876"));
        EXPECT_EQ(done.header("X-Dazavud-Recusa"), "");
        EXPECT_EQ(done.body, kSucesso);
        EXPECT_EQ(addons(), c.after);
    }
    EXPECT_EQ(server.process().stop(), 0);
    const std::string logged = server.everything_written();
    EXPECT_NE(logged.find("Manager approval refused for user 5"), std::string::npos) << logged;
    // Matches the start of both the right manager password and the wrong one sent above.
    EXPECT_EQ(logged.find("Ger-"), std::string::npos);
}

TEST_F(WaiterSignIn, ABodyThatNamesNoCodeAndPasswordIsABadRequest) {
    Server server(db_, local_);
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    // Where a body can carry the right password, it does, so that only the code's form is at
    // fault. 4294967301 is 2^32 + 5: cut down to 32 bits it would become 5, and 5.5 without its
    // fraction would too, and either would sign in user 5. They must be refused and not converted.
    const std::pair<const char*, std::string> corpos[] = {
        {"not JSON", "{codusu:5"},
        {"an array", "[5,\"Ana-1234\"]"},
        {"code as text", R"({"codusu":"5","senha":"Ana-1234"})"},
        {"code with a fraction", R"({"codusu":5.5,"senha":"Ana-1234"})"},
        {"code past an integer", R"({"codusu":4294967301,"senha":"Ana-1234"})"},
        {"no password", R"({"codusu":5})"},
        {"password as a number", R"({"codusu":5,"senha":1234})"},
        {"empty", ""},
    };
    for (const auto& [nome, corpo] : corpos) {
        const auto r = server.request("POST", "/api/garcom/entrar", {}, corpo);
        EXPECT_EQ(r.status, 400) << nome << ": " << r.body;
        EXPECT_NE(r.body.find("codusu"), std::string::npos) << nome;
    }
    // The body is one that signs in when sent as JSON. The explicit text/plain keeps request()
    // from adding the JSON type, so the type alone causes the 400.
    const auto as_text = server.request("POST", "/api/garcom/entrar",
                                        {{"Content-Type", "text/plain"}}, entrada(5, "Ana-1234"));
    EXPECT_EQ(as_text.status, 400) << as_text.body;
}

// ---- the token's waiter ----

TEST_F(WaiterSignIn, TheTokensWaiterOverridesWhateverTheWriteNames) {
    Server server(db_, local_);
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const std::string token = server.token(5, "Ana-1234");
    // Kept as its digest only.
    EXPECT_EQ(local_value("select count(*) from dazavud.waiter_token where digest = '" +
                          sha256_hex(token) + "' and codusu = 5 and revoked_at is null"),
              "1");
    // Casting the row to text searches all its columns at once, so the token would be found in
    // whichever column held it.
    EXPECT_EQ(local_value("select count(*) from dazavud.waiter_token t"
                          " where position('" +
                          token + "' in t::text) > 0"),
              "0");

    EXPECT_EQ(
        server.request("GET", "/api/pedido/abrirmesa/12/99/INTRUSO", Server::with(token)).body,
        kSucesso);
    // A table and an item take different names from the same token. The table gets the user's own
    // code and name, 5 and ANA, while the item gets the seller linked to that user, 001 and ANA
    // VENDEDORA.
    EXPECT_EQ(value("select codven || '|' || nomven from arqmesas where codmesa = 12"), "5|ANA");
    EXPECT_EQ(server.add_item(501, token).body, kSucesso);
    EXPECT_EQ(value("select codven || '|' || nomven from arqmesasitens where id = 501"),
              "001|ANA VENDEDORA");

    // Without a token the device's waiter stands, as it always has.
    EXPECT_EQ(server.request("GET", "/api/pedido/abrirmesa/13/99/INTRUSO").body, kSucesso);
    EXPECT_EQ(value("select codven || '|' || nomven from arqmesas where codmesa = 13"),
              "99|INTRUSO");
    EXPECT_EQ(server.add_item(502, "").body, kSucesso);
    EXPECT_EQ(value("select codven || '|' || nomven from arqmesasitens where id = 502"),
              "009|OUTRO");

    // A user without a seller writes items under their own name.
    const std::string fabi = server.token(10, "Fabi-pad");
    EXPECT_EQ(server.add_item(503, fabi).body, kSucesso);
    // The coalesce tells a null from an empty string. The expected text starts with "|", so codven
    // is stored as an empty string for a user without a seller; a null would read "null|FABI".
    EXPECT_EQ(value("select coalesce(codven, 'null') || '|' || nomven from arqmesasitens"
                    " where id = 503"),
              "|FABI");
}

// ---- when a token stops working ----

TEST_F(WaiterSignIn, ATokenSignedOutExpiredOrOfABlockedUserWritesNothing) {
    // Two instances on one local database; the second checks every token
    // again on every write, so what the first does shows there at once.
    Server a(db_, local_);
    Server b(db_, local_, {{"DAZAVUD_WAITER_CHECK_SECONDS", "0"}});
    ASSERT_TRUE(a.listening()) << a.process().transcript();
    ASSERT_TRUE(b.listening()) << b.process().transcript();
    // Sends the request itself instead of through add_item, which would drop an empty token and so
    // test a different case. Each call gets its own id, so a row written in spite of the refusal
    // could not be mistaken for an earlier one.
    const auto refused = [&](Server& s, const std::string& token, int id) {
        const std::string before = writes();
        const auto r =
            s.request("POST", "/api/pedido/additem", Server::with(token), item(id, "009", "OUTRO"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kErro);
        EXPECT_EQ(r.header("X-Dazavud-Recusa"), "garcom-token");
        EXPECT_EQ(writes(), before);
    };

    const std::string ana = a.token(5, "Ana-1234");
    EXPECT_EQ(b.add_item(601, ana).body, kSucesso);  // every instance takes every token
    refused(b, ana + "x", 602);
    refused(b, "", 603);  // the header, empty
    // Renewed: the same token, a full life again.
    const auto renewed = a.request("POST", "/api/garcom/renovar", Server::with(ana));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(json::parse(renewed.body).at("token").as_string(), ana);
    EXPECT_EQ(json::parse(renewed.body).at("expira").as_int64(), 3600);

    // Signed out on one instance: refused on both, renewal too.
    EXPECT_EQ(a.request("POST", "/api/garcom/sair", Server::with(ana)).body, kSucesso);
    refused(a, ana, 604);
    refused(b, ana, 605);
    EXPECT_EQ(a.request("POST", "/api/garcom/renovar", Server::with(ana)).status, 403);

    // A refused write under an Idempotency-Key is performed when repeated
    // with a token that is valid.
    refused(a, ana, 606);
    const HeaderList key{{"Idempotency-Key", "k-signin-606"}};
    // Same key, same id, first with the signed-out token and then with a fresh one. If the refusal
    // were kept as the key's answer, the second request would replay ERRO; the count of 1 shows
    // that it was performed, and once.
    EXPECT_EQ(a.add_item(606, ana, key).header("X-Dazavud-Recusa"), "garcom-token");
    EXPECT_EQ(a.add_item(606, a.token(5, "Ana-1234"), key).body, kSucesso);
    EXPECT_EQ(value("select count(*) from arqmesasitens where id = 606"), "1");

    // Expired.
    const std::string late = a.token(5, "Ana-1234");
    // Moves the expiry to the present instead of waiting an hour. The write goes to b, which looks
    // the token up each time; a may still hold an earlier answer about it, but a's renewal must
    // notice as well.
    pg().exec_superuser(local_,
                        "update dazavud.waiter_token set expires_at = now()"
                        " where digest = '" +
                            sha256_hex(late) + "'");
    refused(b, late, 607);
    EXPECT_EQ(a.request("POST", "/api/garcom/renovar", Server::with(late)).status, 403);

    // Blocked in the back office, or mobile access taken away: the next write
    // that checks the user's row is refused, and the user's tokens are revoked.
    const std::string gil = a.token(11, "Gil-blocks");
    const std::string gil_too = a.token(11, "Gil-blocks");
    EXPECT_EQ(b.add_item(608, gil).body, kSucesso);
    pg().exec(db_, "update arqusuarios set usubloq = 'S' where codusu = 11");
    // This refusal has to come before the count below. The block is set in the store's database
    // and the tokens live in the local one, so they are revoked only when a server checks the
    // user's row. That check revokes gil_too as well, though nobody has presented it yet.
    refused(b, gil, 609);
    EXPECT_EQ(local_value("select count(*) from dazavud.waiter_token"
                          " where codusu = 11 and revoked_at is null"),
              "0");
    refused(b, gil_too, 610);
    // The block is lifted only to let the user sign in again and get a fresh token, so that the
    // loss of mobile access is tested apart from the block.
    pg().exec(db_, "update arqusuarios set usubloq = 'N' where codusu = 11");
    const std::string gil_again = a.token(11, "Gil-blocks");
    pg().exec(db_, "update arqusuarios set acessomobile = 'N' where codusu = 11");
    // Renewal reads the user again, and takes the token off this instance's cache.
    EXPECT_EQ(a.request("POST", "/api/garcom/renovar", Server::with(gil_again)).status, 403);
    refused(a, gil_again, 611);
}

// ---- passwords off the wire ----

TEST_F(WaiterSignIn, RequiredSignInSendsNoPasswordAndRefusesEveryWriteWithoutAToken) {
    Server optional(db_, local_);
    Server server(db_, local_, {{"DAZAVUD_WAITER_SIGNIN", "required"}});
    ASSERT_TRUE(optional.listening()) << optional.process().transcript();
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    // Read from the row because PostgreSQL computed it when the users were inserted; it isn't
    // among kSegredos, so it is looked for separately.
    const std::string md5 = value("select senusumd5 from arqusuarios where codusu = 9");

    // Off, the users carry their passwords as they always did.
    EXPECT_NE(optional.request("GET", "/api/usuarios").body.find("Ana-1234"), std::string::npos);
    EXPECT_NE(optional.request("GET", "/api/usuario/9").body.find(md5), std::string::npos);

    for (const char* target : {"/api/usuarios", "/api/usuario/5", "/api/usuario/9",
                               "/api/usuario/10", "/api/usuario/6"}) {
        const auto r = server.request("GET", target);
        EXPECT_EQ(r.status, 200) << target;
        for (const auto& segredo : kSegredos)
            EXPECT_EQ(r.body.find(segredo), std::string::npos) << target << ": " << segredo;
        EXPECT_EQ(r.body.find(md5), std::string::npos) << target;
        // The field stays in the answer with an empty value instead of disappearing, so a device
        // that reads senusu still finds it.
        EXPECT_NE(r.body.find(R"("senusu":"")"), std::string::npos) << target;
    }
    EXPECT_NE(server.request("GET", "/api/usuario/9").body.find(R"("senusumd5":"")"),
              std::string::npos);

    // Every kind of write, without a token: its own failure answer, nothing written.
    const std::string before = writes();
    // Reading last_value doesn't advance the sequence. The gerarid request would, and the snapshot
    // of the tables couldn't show it, so the sequence is compared on its own after the refusals.
    const std::string seq = value("select last_value from arqmesasitens_id_seq");
    struct Escrita {
        const char* method;
        const char* target;
        std::string body;
        std::string_view answer;
    };
    // A refusal keeps the form each route uses for a failure: ERRO for most, an id of "0" where an
    // id is asked for, and a result of "2" for the kitchen send. The header is what tells the
    // refusal from an ordinary failure: garcom-obrigatorio when no token came, against
    // garcom-token for one that isn't accepted.
    const Escrita escritas[] = {
        {"GET", "/api/pedido/abrirmesa/12/5/ANA", {}, kErro},
        {"POST", "/api/pedido/additem", item(701, "001", "ANA"), kErro},
        {"POST", "/api/pedido/incluiradicional",
         R"({"codmesa":12,"iditemmesa":701,"idadicionalitem":1,"nompro":"BACON","valor":4})",
         kErro},
        {"GET", "/api/pedido/gerarid/MESAS_ITENS", {}, R"({"id":"0"})"},
        {"GET", "/api/pedido/imprimirpedidocozinha/12", {}, R"({"result":"2"})"},
        {"GET", "/api/pedido/excluiritem/12/701", {}, kErro},
    };
    for (const auto& e : escritas) {
        const auto r = server.request(e.method, e.target, {}, e.body);
        EXPECT_EQ(r.status, 200) << e.target;
        EXPECT_EQ(r.body, e.answer) << e.target;
        EXPECT_EQ(r.header("X-Dazavud-Recusa"), "garcom-obrigatorio") << e.target;
    }
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(value("select last_value from arqmesasitens_id_seq"), seq);

    // With a token, the same writes go through.
    const std::string token = server.token(5, "Ana-1234");
    EXPECT_EQ(server.request("GET", "/api/pedido/abrirmesa/12/5/ANA", Server::with(token)).body,
              kSucesso);
    EXPECT_EQ(server.add_item(701, token).body, kSucesso);
    EXPECT_EQ(value("select codven from arqmesasitens where id = 701"), "001");
    // Reads need none.
    EXPECT_FALSE(server.request("GET", "/api/pedido/itensmesa/12").body.empty());
}

// ---- without a local database ----

TEST_F(WaiterSignIn, WithoutALocalDatabaseSignInIsUnavailableAndWritesWorkAsBefore) {
    Server server(db_, "");
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    for (const char* route : {"/api/garcom/entrar", "/api/garcom/renovar", "/api/garcom/sair"}) {
        // The same sign-in body goes to all three routes. Renewal and sign-out get no token here
        // and still answer 503, so the lack of a local database is reported ahead of the lack of a
        // token.
        const auto r = server.request("POST", route, {}, entrada(5, "Ana-1234"));
        EXPECT_EQ(r.status, 503) << route;
        EXPECT_NE(r.body.find("banco local"), std::string::npos) << r.body;
    }
    EXPECT_EQ(server.add_item(801, "").body, kSucesso);
    // A token no one can check names no waiter: the write names its own, as without one;
    // one that cannot be a token at all is refused.
    const auto r = server.add_item(802, std::string(43, 'A'));
    EXPECT_EQ(r.body, kSucesso);
    EXPECT_FALSE(r.has_header("X-Dazavud-Recusa"));
    EXPECT_EQ(value("select codven || '|' || nomven from arqmesasitens where id = 802"),
              "009|OUTRO");
    EXPECT_EQ(server.add_item(803, "not a token").header("X-Dazavud-Recusa"), "garcom-token");
}

TEST_F(WaiterSignIn, ALocalDatabaseGoneMidShiftRefusesTokensOnlyWhereSignInIsRequired) {
    // With a check interval of 0, each write asks the local database about the token. With a
    // longer one, a server could go on accepting the token from memory after the database is gone,
    // and the test would prove nothing.
    const std::map<std::string, std::string> uncached{{"DAZAVUD_WAITER_CHECK_SECONDS", "0"}};
    auto required = uncached;
    required.emplace("DAZAVUD_WAITER_SIGNIN", "required");
    Server optional(db_, local_, uncached);
    Server strict(db_, local_, required);
    ASSERT_TRUE(optional.listening()) << optional.process().transcript();
    ASSERT_TRUE(strict.listening()) << strict.process().transcript();
    const std::string token = optional.token(5, "Ana-1234");
    // Shows that the token works on the strict server while the database is there, so the refusal
    // further down can only come from its loss.
    EXPECT_EQ(strict.add_item(1001, token).body, kSucesso);

    // Run from the postgres database, because a connection can't drop the database it is on. The
    // force option closes the sessions both servers hold open, which would otherwise make the drop
    // fail.
    pg().exec_superuser("postgres", "drop database " + local_ + " with (force)");
    const auto kept = optional.add_item(1002, token);
    EXPECT_EQ(kept.body, kSucesso);
    EXPECT_FALSE(kept.has_header("X-Dazavud-Recusa"));
    // The write goes through under the body's seller, 009, and not the token's 001: without the
    // database the server can't tell whose token it is.
    EXPECT_EQ(value("select codven || '|' || nomven from arqmesasitens where id = 1002"),
              "009|OUTRO");
    const std::string before = writes();
    const auto refused = strict.add_item(1003, token);
    EXPECT_EQ(refused.body, kErro);
    EXPECT_EQ(refused.header("X-Dazavud-Recusa"), "garcom-token");
    EXPECT_EQ(writes(), before);
    const auto entrar = strict.entrar(5, "Ana-1234");
    EXPECT_EQ(entrar.status, 503);
    EXPECT_NE(entrar.body.find("banco local"), std::string::npos) << entrar.body;
}

struct Partida {
    const char* nome;
    std::map<std::string, std::string> env;
    bool with_local;
    const char* says;  // on standard error
};

TEST_F(WaiterSignIn, ABadSettingStopsTheStartWithItsName) {
    // Each value sits just outside what is accepted: 0 minutes where 1 is the least, 31 seconds
    // where 30 is the most, and "Required" with a capital, since the modes are compared letter by
    // letter.
    const Partida partidas[] = {
        {"required without a local database",
         {{"DAZAVUD_WAITER_SIGNIN", "required"}},
         false,
         "DAZAVUD_WAITER_SIGNIN=required needs the local database"},
        {"an unknown mode",
         {{"DAZAVUD_WAITER_SIGNIN", "Required"}},
         true,
         R"(DAZAVUD_WAITER_SIGNIN must be empty, "optional" or "required", not "Required")"},
        {"a lifetime of no minutes",
         {{"DAZAVUD_WAITER_TOKEN_MINUTES", "0"}},
         true,
         "DAZAVUD_WAITER_TOKEN_MINUTES must be a whole number of minutes from 1 to 1440"},
        {"a check longer than half a minute",
         {{"DAZAVUD_WAITER_CHECK_SECONDS", "31"}},
         true,
         "DAZAVUD_WAITER_CHECK_SECONDS must be a whole number of seconds from 0 to 30"},
        {"an unknown approval",
         {{"DAZAVUD_MANAGER_APPROVAL", "sim"}},
         true,
         R"(DAZAVUD_MANAGER_APPROVAL must be "off" or "required", not "sim")"},
    };
    for (const Partida& p : partidas) {
        SCOPED_TRACE(p.nome);
        // Used directly instead of through Server, which waits for the port to open; here the
        // process is expected to end by itself with code 1. The message is looked for on standard
        // error alone, not in the whole transcript.
        ServerProcess process;
        for (const auto& [name, value] : p.env) process.set_env(name, value);
        IniValues values = cluster_settings(db_, free_port());
        if (!p.with_local) values.host_dbtirvel.clear();
        process.write_settings(values);
        process.start();
        EXPECT_EQ(process.wait_exit(), 1) << process.transcript();
        EXPECT_NE(process.errors().find(p.says), std::string::npos) << process.transcript();
    }
}

// ---- secrets ----

TEST_F(WaiterSignIn, NeitherPasswordNorTokenReachesTheLogOrTheConsole) {
    // Debug is set so that the more detailed lines are searched too. The requests below take a
    // token through its whole life: sign-in, a write, renewal, sign-out and a refused write, with
    // a wrong password and an MD5-only user in between.
    Server server(db_, local_, {{"DAZAVUD_LOG_LEVEL", "debug"}});
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const std::string token = server.token(5, "Ana-1234");
    EXPECT_EQ(server.entrar(5, "Wrong-9876").status, 403);
    EXPECT_EQ(server.entrar(9, "Edu-md5").status, 200);
    EXPECT_EQ(server.add_item(901, token).body, kSucesso);
    EXPECT_EQ(server.request("POST", "/api/garcom/renovar", Server::with(token)).status, 200);
    EXPECT_EQ(server.request("POST", "/api/garcom/sair", Server::with(token)).status, 200);
    EXPECT_EQ(server.add_item(902, token).header("X-Dazavud-Recusa"), "garcom-token");
    EXPECT_EQ(server.process().stop(), 0);

    const std::string written = server.everything_written();
    // The log did record the sign-ins, by user code.
    EXPECT_NE(written.find("Waiter signed in: user 5"), std::string::npos) << written;
    EXPECT_NE(written.find("Waiter sign-in refused for user 5"), std::string::npos);
    for (const std::string& secret :
         {token, std::string("Ana-1234"), std::string("Wrong-9876"), std::string("Edu-md5")})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace dz::test
