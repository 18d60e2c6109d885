// Writes sent again, as a device does when an answer is lost: through the real
// executable on a real store, one at a time and many at once, with and without
// an Idempotency-Key. A repeat must change nothing and answer as the first did.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace {

using dz::test::HeaderList;
using dz::test::HttpResponse;

// Bodies are compared byte for byte. The pedido writes tested here answer status 200 for both of
// these, so the status alone can't tell a write that landed from one that was refused.
constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";
// What snapshot() reads. "Nothing changed" in these tests means nothing changed in these four; a
// write elsewhere, such as drawing an id, doesn't show.
constexpr std::string_view kTables[] = {"arqmesas", "arqmesasitens", "arqmesasadicionais",
                                        "arqmesaspreferencias"};

// One store and server per kind of store: as our schema has it (a primary key
// on the item id), and without any unique key on it, as some back offices run.
struct Store {
    // Empty, with a null server, until the first SetUp for its kind fills both in.
    std::string db;
    std::unique_ptr<dz::test::StoreServer> server;
};

// The parameter says whether arqmesasitens keeps its primary key. Requests go through the server,
// while value(), total(), rows() and snapshot() read the database directly, so a test never takes
// the server's word for what was stored. Tests of one suite share a store and leave their rows
// behind: a new test needs table numbers and item ids that no other test uses.
class RetryHttp : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // operator[] makes an empty Store the first time a kind is asked for. Later tests of the
        // suite find the server running and skip the costly part.
        auto& slot = stores()[GetParam()];
        if (!slot.server) {
            auto& pg = dz::test::PgCluster::instance();
            slot.db = pg.fresh_database();
            // Dropped before the server starts, so it never runs against this store with the key
            // in place. Here the database itself accepts two rows with one id.
            if (!GetParam())
                pg.exec(slot.db, "alter table arqmesasitens drop constraint arqmesasitens_pkey");
            slot.server = std::make_unique<dz::test::StoreServer>(slot.db);
        }
        // Stays valid while the other kind is added, since std::map doesn't move its elements on
        // insertion. Only stores().clear() ends it.
        store_ = &slot;
        // A fatal failure in SetUp skips the test body, so no test goes on to send requests to a
        // server that isn't there.
        ASSERT_TRUE(store_->server->listening()) << store_->server->process().transcript();
    }
    // Destroys the servers when a suite ends instead of at program exit. RetryHttpOnOurSchema
    // inherits this and runs as a suite of its own, so it builds a new store.
    static void TearDownTestSuite() { stores().clear(); }
    static std::map<bool, Store>& stores() {
        static std::map<bool, Store> all;
        return all;
    }

    HttpResponse get(const std::string& path, HeaderList headers = {}) {
        return store_->server->request("GET", path, std::move(headers));
    }
    // Adds the Content-Type after the caller's headers, whatever those hold. A test that varies or
    // omits that header must call request() itself.
    HttpResponse post(const std::string& path, const std::string& body, HeaderList headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return store_->server->request("POST", path, std::move(headers), body);
    }
    std::string value(const std::string& sql) {
        return dz::test::PgCluster::instance().value(store_->db, sql);
    }
    std::string snapshot() {
        return dz::test::PgCluster::instance().snapshot(
            store_->db, {kTables[0], kTables[1], kTables[2], kTables[3]});
    }
    // Read as text, so amounts compare exactly and with the column's four decimals: 30 reads
    // "30.0000", with no rounding through a double.
    std::string total(int mesa) {
        return value("select vrtotal::text from arqmesas where codmesa = " + std::to_string(mesa));
    }
    // Counts cancelled rows too, as nothing filters on sitlan.
    std::string rows(const std::string& table, int mesa) {
        return value("select count(*) from " + table + " where codmesa = " + std::to_string(mesa));
    }
    // A table numbered for this test, so the cases of both stores stay apart.
    [[nodiscard]] int mesa(int n) const { return n + (GetParam() ? 0 : 500); }
    // The offset must stay larger than the spread of ids in the tests: 1001 becomes 51001 on the
    // store without the key.
    [[nodiscard]] int item_id(int n) const { return n + (GetParam() ? 0 : 50000); }

    // The same arguments give the same bytes, which is what makes a second call a repeat. Changing
    // nompro or valtot gives another item under the same id. The default valtot of 30 is qtdpro 3
    // times preven 10.
    static std::string item(int id, int codmesa, const std::string& nompro = "PIZZA",
                            double valtot = 30) {
        // nompro goes in unescaped, so a quote or backslash in it would break the JSON.
        return R"({"id":)" + std::to_string(id) + R"(,"codmesa":)" + std::to_string(codmesa) +
               R"(,"codgru":"0001","codpro":"000010","nompro":")" + nompro +
               R"(","qtdpro":3,"numfab":"","valbai":10.123456,"valtot":)" + std::to_string(valtot) +
               R"(,"codven":"005","nomven":"ANA","unipro":"UN","preven":10,"obs":"sem sal"})";
    }
    // Raises the table's total by 2.5. The body holds nothing that tells a second, wanted add-on
    // from a repeat, which is why the tests below need an Idempotency-Key for it.
    static std::string adicional(int iditem, int codmesa) {
        return R"({"iditemmesa":)" + std::to_string(iditem) + R"(,"idadicionalitem":7,"codmesa":)" +
               std::to_string(codmesa) + R"(,"nompro":"BACON","valor":2.5})";
    }

    // Not owned: points into stores() and is set anew by SetUp for each test.
    Store* store_ = nullptr;
};

// Bool() gives false and true, so each test of this fixture runs on both stores. The lambda puts
// the kind in the test's name in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Stores, RetryHttp, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& store) {
                             return store.param ? std::string("WithUniqueItemId")
                                                : std::string("WithoutUniqueItemId");
                         });

// Cases where the item id's key plays no part: on our schema only.
class RetryHttpOnOurSchema : public RetryHttp {};
INSTANTIATE_TEST_SUITE_P(Store, RetryHttpOnOurSchema, testing::Values(true));

// Runs on both stores with the same expectations. Without the unique key no constraint stops a
// second row, so the server has to recognise the id itself.
TEST_P(RetryHttp, AnItemAddedAgainLandsOnce) {
    const int m = mesa(11);
    ASSERT_EQ(get("/api/pedido/abrirmesa/" + std::to_string(m) + "/5/ANA").body, kSucesso);
    const int id = item_id(1001);
    ASSERT_EQ(post("/api/pedido/additem", item(id, m)).body, kSucesso);
    // Taken after the first add. All the cases below must leave the four tables exactly so, the
    // refused ones included.
    const std::string first = snapshot();
    EXPECT_EQ(total(m), "30.0000");

    struct Case {
        const char* what;
        std::string body;
        std::string_view answer;
    };
    // Only a repeat equal in content counts as done. The same id with another name, amount or
    // table is a conflict and answers ERRO, still with status 200.
    const Case cases[] = {
        {"the same add", item(id, m), kSucesso},
        {"another name under the id", item(id, m, "CALZONE"), kErro},
        {"another amount under the id", item(id, m, "PIZZA", 31), kErro},
        {"the id on another table", item(id, mesa(12)), kErro},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = post("/api/pedido/additem", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(snapshot(), first);
    }

    // Once cancelled, the item's add arriving late does not bring it back.
    ASSERT_EQ(get("/api/pedido/excluiritem/" + std::to_string(m) + "/" + std::to_string(id)).body,
              kSucesso);
    EXPECT_EQ(post("/api/pedido/additem", item(id, m)).body, kSucesso);
    // string_agg lists the flag of every row under the id, so a second row would show as "C,C" or
    // similar. A plain "C" proves both one row and still cancelled.
    EXPECT_EQ(
        value("select string_agg(sitlan, ',') from arqmesasitens where id = " + std::to_string(id)),
        "C");
    // The cancel took the 30 off, and the late add, though answered with SUCESSO, didn't put it
    // back.
    EXPECT_EQ(total(m), "0.0000");

    // An item on a table never opened has no table row to lock: still once.
    const int solto = item_id(1002);
    // mesa(13) gets no abrirmesa call, so its adds run without a row in arqmesas.
    const int nunca = mesa(13);
    EXPECT_EQ(post("/api/pedido/additem", item(solto, nunca)).body, kSucesso);
    EXPECT_EQ(post("/api/pedido/additem", item(solto, nunca)).body, kSucesso);
    EXPECT_EQ(rows("arqmesasitens", nunca), "1");
}

// The repeats race here instead of following each other, so a server that looks for the id and
// then inserts without a lock could let several through. On the store without the key, nothing in
// the database would stop them.
TEST_P(RetryHttp, IdenticalAddsAtOnceLeaveOneRowAndOneRaise) {
    const int m = mesa(21);
    ASSERT_EQ(get("/api/pedido/abrirmesa/" + std::to_string(m) + "/5/ANA").body, kSucesso);
    constexpr int kDevices = 8;
    // Sized before the threads start: each writes only its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<HttpResponse> answers(kDevices);
    std::vector<std::thread> threads;
    threads.reserve(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        // d is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives them thanks to the joins.
        threads.emplace_back(
            [&, d] { answers[d] = post("/api/pedido/additem", item(item_id(2001), m)); });
    }
    for (auto& t : threads) t.join();
    // Losing the race is no error for a device: all eight are told SUCESSO. The total must be 30,
    // not 8 x 30 = 240.
    for (const auto& a : answers) EXPECT_EQ(a.body, kSucesso);
    EXPECT_EQ(rows("arqmesasitens", m), "1");
    EXPECT_EQ(total(m), "30.0000");
}

TEST_P(RetryHttpOnOurSchema, RepeatedCancelsAndRemovalsTakeOffOnce) {
    const int m = mesa(31);
    const std::string mt = std::to_string(m);
    ASSERT_EQ(get("/api/pedido/abrirmesa/" + mt + "/5/ANA").body, kSucesso);
    const int a = item_id(3001);
    const int b = item_id(3002);
    ASSERT_EQ(post("/api/pedido/additem", item(a, m)).body, kSucesso);
    ASSERT_EQ(post("/api/pedido/additem", item(b, m)).body, kSucesso);
    ASSERT_EQ(post("/api/pedido/incluiradicional", adicional(a, m)).body, kSucesso);
    ASSERT_EQ(post("/api/pedido/incluirpreferencia", R"({"descricao":"sem cebola","iditemmesa":)" +
                                                         std::to_string(a) + R"(,"codmesa":)" + mt +
                                                         R"(,"idpreferenciaitem":3})")
                  .body,
              kSucesso);
    // Two items of 30 and one add-on of 2.5; the preference costs nothing. Fatal, because every
    // total_after below is counted down from this sum.
    ASSERT_EQ(total(m), "62.5000");
    // The add-on's row id is neither in the request nor in its answer, yet the removal path needs
    // it.
    const std::string adicional_id =
        value("select id from arqmesasadicionais where iditemmesa = " + std::to_string(a));

    struct Case {
        const char* what;
        std::string path;
        std::string total_after;
    };
    // Order matters, as each total builds on the case before: 62.5 - 30 = 32.5, then 32.5 - 2.5 =
    // 30. The last two cases find the item's only add-on and preference already taken off, so even
    // their first call must cope with nothing left to remove.
    const Case cases[] = {
        {"cancel", "/api/pedido/excluiritem/" + mt + "/" + std::to_string(b), "32.5000"},
        {"add-on removal",
         "/api/pedido/excluiradicionalitemmesa/" + std::to_string(a) + "/" + adicional_id +
             "/2.5/" + mt,
         "30.0000"},
        {"preference removal", "/api/pedido/excluirpreferenciaitemmesa/" + std::to_string(a) + "/3",
         "30.0000"},
        {"all add-ons of the item",
         "/api/pedido/excluiradicionaismesa/" + mt + "/" + std::to_string(a), "30.0000"},
        {"all preferences of the item",
         "/api/pedido/excluirpreferenciasmesa/" + mt + "/" + std::to_string(a), "30.0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get(c.path).body, kSucesso);
        EXPECT_EQ(total(m), c.total_after);
        // Taken after the first removal, so the second is held to changing nothing at all, not
        // merely to leaving the total alone.
        const std::string after_first = snapshot();
        EXPECT_EQ(get(c.path).body, kSucesso);
        EXPECT_EQ(snapshot(), after_first);
    }
}

TEST_P(RetryHttpOnOurSchema, AnIdempotencyKeyGivesTheFirstAnswerAgain) {
    const int m = mesa(41);
    const std::string mt = std::to_string(m);
    ASSERT_EQ(get("/api/pedido/abrirmesa/" + mt + "/5/ANA").body, kSucesso);
    const int a = item_id(4001);
    ASSERT_EQ(post("/api/pedido/additem", item(a, m)).body, kSucesso);

    // Without a key, a second add-on is a second add-on, as always.
    ASSERT_EQ(post("/api/pedido/incluiradicional", adicional(a, m)).body, kSucesso);
    // Two rows and 30 + 2.5 + 2.5 = 35: equal bodies alone are never merged for add-ons.
    ASSERT_EQ(post("/api/pedido/incluiradicional", adicional(a, m)).body, kSucesso);
    ASSERT_EQ(rows("arqmesasadicionais", m), "2");
    ASSERT_EQ(total(m), "35.0000");

    // With one: the first is performed, its repeats (quoted or bare) replayed.
    const auto keyed = [](std::string key) { return HeaderList{{"Idempotency-Key", key}}; };
    // The quotes are sent as part of the header's value. No Idempotent-Replayed on this answer
    // shows that the request was performed, not replayed.
    const auto first = post("/api/pedido/incluiradicional", adicional(a, m), keyed("\"k-41-a\""));
    EXPECT_EQ(first.body, kSucesso);
    EXPECT_EQ(first.header("Idempotent-Replayed"), "");
    const std::string landed = snapshot();
    // Both spellings name one key: the surrounding quotes don't belong to it.
    for (const char* form : {"\"k-41-a\"", "k-41-a"}) {
        SCOPED_TRACE(form);
        const auto again = post("/api/pedido/incluiradicional", adicional(a, m), keyed(form));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, kSucesso);
        EXPECT_EQ(again.header("Content-Type"), "application/json;charset=utf-8");
        EXPECT_EQ(again.header("Idempotent-Replayed"), "true");
    }
    EXPECT_EQ(snapshot(), landed);
    // 35 + 2.5: three keyed requests raised the total once.
    EXPECT_EQ(total(m), "37.5000");

    // A write on a GET route: the drawn id is the same for the key's repeat.
    const auto id1 = get("/api/pedido/gerarid/MESAS_ITENS", keyed("k-41-id"));
    const auto id2 = get("/api/pedido/gerarid/MESAS_ITENS", keyed("k-41-id"));
    EXPECT_EQ(id1.body, id2.body);
    // Without the key a new id is drawn, so the equality above comes from the replay and not from
    // a route that repeats itself.
    EXPECT_NE(get("/api/pedido/gerarid/MESAS_ITENS").body, id1.body);
    // A read ignores the key.
    EXPECT_EQ(get("/api/pedido/situacaomesa/" + mt, keyed("k-41-a")).body, R"({"sitmesa":"O"})");

    // Refusals change nothing and answer the error object.
    struct Refusal {
        const char* what;
        HeaderList headers;
        std::string body;
        int status;
    };
    // 422 is for a well-formed key already spent on a different request, so the first two rows
    // rely on k-41-a and k-41-id having been used above. 400 is for a header that isn't one usable
    // key, whatever the body.
    const Refusal refusals[] = {
        {"the key on another body", keyed("k-41-a"), adicional(a + 1, m), 422},
        {"the key on another route", keyed("k-41-id"), adicional(a, m), 422},
        {"an empty key", keyed("\"\""), adicional(a, m), 400},
        {"a blank in a bare key", keyed("k 41"), adicional(a, m), 400},
        {"an unclosed quote", keyed("\"k-41"), adicional(a, m), 400},
        {"a key of 256 characters", keyed(std::string(256, 'k')), adicional(a, m), 400},
        {"two keys", {{"Idempotency-Key", "x1"}, {"Idempotency-Key", "x2"}}, adicional(a, m), 400},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const auto answer = post("/api/pedido/incluiradicional", r.body, r.headers);
        EXPECT_EQ(answer.status, r.status);
        EXPECT_EQ(answer.header("Content-Type"), "application/json;charset=utf-8");
        EXPECT_NE(answer.body.find(R"("statuscode":)" + std::to_string(r.status)),
                  std::string::npos)
            << answer.body;
        EXPECT_EQ(snapshot(), landed);
    }
    // A 500 wrote nothing and keeps nothing: the key is free for the request again.
    const auto unbound =
        post("/api/pedido/incluiradicional", R"({"valor":"x"})", keyed("k-41-500"));
    EXPECT_EQ(unbound.status, 500);
    // Same key, different body, and yet performed instead of refused with 422: the failed request
    // left no claim on the key. The total goes from 37.5 to 40.
    EXPECT_EQ(post("/api/pedido/incluiradicional", adicional(a, m), keyed("k-41-500")).body,
              kSucesso);
    EXPECT_EQ(total(m), "40.0000");
    // A key of 255 characters is a key.
    EXPECT_EQ(post("/api/pedido/incluirpreferencia",
                   R"({"descricao":"sem sal","iditemmesa":)" + std::to_string(a) +
                       R"(,"codmesa":)" + mt + R"(,"idpreferenciaitem":4})",
                   keyed(std::string(255, 'k')))
                  .body,
              kSucesso);
}

TEST_P(RetryHttpOnOurSchema, ARepeatMaySpellItsJsonContentTypeOtherwise) {
    const int m = mesa(61);
    const std::string mt = std::to_string(m);
    ASSERT_EQ(get("/api/pedido/abrirmesa/" + mt + "/5/ANA").body, kSucesso);
    const int a = item_id(6001);
    ASSERT_EQ(post("/api/pedido/additem", item(a, m)).body, kSucesso);
    // Bypasses post(), which would add a Content-Type of its own. An empty content_type sends no
    // such header at all.
    const auto send = [&](const std::string& key, const std::string& content_type) {
        HeaderList headers{{"Idempotency-Key", key}};
        if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
        return store_->server->request("POST", "/api/pedido/incluiradicional", std::move(headers),
                                       adicional(a, m));
    };

    struct Case {
        const char* first;
        const char* repeat;
        bool replayed;  // otherwise 422: another request
    };
    // Letter case, blanks, quotes round the value, a trailing semicolon and a stated utf-8 charset
    // make no difference. Another charset, a repeated or unknown parameter, another media type or
    // a missing header makes it another request.
    const Case cases[] = {
        {"application/json", "application/json; charset=utf-8", true},
        {"application/json", "application/json;charset=UTF-8", true},
        {"application/json", "Application/JSON", true},
        {"application/json", "APPLICATION/json ;\tCharset = \"Utf-8\" ;", true},
        {"application/json; charset=utf-8", "application/json", true},
        {"application/json;charset=utf-8", "application/json ; charset=\"utf-8\"", true},
        {"application/json", "application/json; charset=iso-8859-1", false},
        {"application/json", "application/json; charset=utf-8; charset=utf-8", false},
        {"application/json", "application/json; version=2", false},
        {"application/json", "text/plain", false},
        {"application/json", "application/problem+json", false},
        {"application/json", "", false},
        {"application/json; charset=windows-1252", "application/json", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.repeat);
        // A key per case, so no case can be answered from an earlier one's stored reply.
        const std::string key = "k-61-" + std::to_string(++n);
        ASSERT_EQ(send(key, c.first).body, kSucesso);
        const std::string landed = snapshot();
        const auto again = send(key, c.repeat);
        EXPECT_EQ(again.status, c.replayed ? 200 : 422) << again.body;
        EXPECT_EQ(again.header("Idempotent-Replayed"), c.replayed ? "true" : "");
        if (c.replayed) {
            EXPECT_EQ(again.body, kSucesso);
        }
        // Holds for both outcomes: a replay and a 422 each leave the tables alone.
        EXPECT_EQ(snapshot(), landed);
    }
    // One add-on per case, each raising the item once: no repeat ran again.
    EXPECT_EQ(rows("arqmesasadicionais", m), std::to_string(n));
    // The thirteen cases give 30 + 2.5 x 13 = 62.5. The cast makes the database print it with four
    // decimals, as total() does.
    EXPECT_EQ(total(m), value("select (30 + 2.5 * " + std::to_string(n) + ")::numeric(15,4)"));
}

// Add-ons without a key would pile up, eight rows and 30 + 20 = 50, so here only the shared key
// keeps the write single.
TEST_P(RetryHttpOnOurSchema, OneKeyAtOnceIsOneWrite) {
    const int m = mesa(51);
    ASSERT_EQ(get("/api/pedido/abrirmesa/" + std::to_string(m) + "/5/ANA").body, kSucesso);
    const int a = item_id(5001);
    ASSERT_EQ(post("/api/pedido/additem", item(a, m)).body, kSucesso);
    constexpr int kDevices = 8;
    std::vector<HttpResponse> answers(kDevices);
    std::vector<std::thread> threads;
    threads.reserve(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        threads.emplace_back([&, d] {
            answers[d] = post("/api/pedido/incluiradicional", adicional(a, m),
                              {{"Idempotency-Key", "k-51-once"}});
        });
    }
    for (auto& t : threads) t.join();
    int replayed = 0;
    for (const auto& r : answers) {
        EXPECT_EQ(r.body, kSucesso);
        if (r.header("Idempotent-Replayed") == "true") ++replayed;
    }
    // Exactly one device performed the write. The other seven got its stored answer, and none was
    // turned away for arriving while the first was still running.
    EXPECT_EQ(replayed, kDevices - 1);
    EXPECT_EQ(rows("arqmesasadicionais", m), "1");
    EXPECT_EQ(total(m), "32.5000");
}

}  // namespace
