// Writes that land once whatever fails, through the real executable: two
// instances sharing one local database (the keys every instance reads), a
// store link cut between COMMIT and its answer, an instance killed in the
// middle of a keyed write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"
#include "support/store_link.hpp"
#include "support/store_seed.hpp"
#include "support/store_session.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

PgCluster& pg() { return PgCluster::instance(); }

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";

std::string add_item_body(int id, int quantity = 1) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"codmesa":12,"codgru":"0001","codpro":"000002","nompro":"SUCO","qtdpro":)" +
           std::to_string(quantity) +
           R"(,"valbai":6,"valtot":6,"preven":6,"codven":"5","nomven":"ANA"})";
}

double metric(std::uint16_t port, const std::string& name) {
    const std::string page = HttpClient(port).request("GET", "/metrics").body;
    const auto at = page.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(page.substr(at + name.size() + 2));
}

class ExactlyOnce : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        local_ = pg().blank_database();
        pg().exec(db_, kNullKitchenSql);
    }

    struct Instance {
        std::uint16_t port = free_port();
        ServerProcess process;
        HttpResponse add(int id, std::string_view key, int quantity = 1) {
            HeaderList headers = test_user_authorization();
            headers.emplace_back("Content-Type", "application/json");
            if (!key.empty()) headers.emplace_back("Idempotency-Key", std::string(key));
            return HttpClient(port).request("POST", "/api/pedido/additem", headers,
                                            add_item_body(id, quantity));
        }
        HttpResponse get(const std::string& target) {
            return HttpClient(port).request("GET", target, test_user_authorization());
        }
    };

    // An instance on the test's store (through `link` when given) and its local database.
    std::unique_ptr<Instance> start(const StoreLink* link = nullptr,
                                    std::string_view operation_ms = {}) {
        auto s = std::make_unique<Instance>();
        if (!operation_ms.empty())
            s->process.set_env("DAZAVUD_DB_OPERATION_TIMEOUT_MS", std::string(operation_ms));
        IniValues values = cluster_settings(db_, s->port);
        if (link != nullptr) values.host_server = link->directory();
        values.database_dbtirvel = local_;
        EXPECT_TRUE(s->process.start_listening(values, s->port)) << s->process.transcript();
        return s;
    }

    std::string items(int id) {
        return pg().value(db_,
                          "select count(*) from arqmesasitens where id = " + std::to_string(id));
    }
    std::string keys(std::string_view sql) { return pg().value(local_, sql, "postgres"); }

    std::string db_;
    std::string local_;
};

// A key performed on one instance is answered by the other: the same bytes,
// marked replayed; the same key on another request is refused there too.
TEST_F(ExactlyOnce, AKeyPerformedOnOneInstanceIsReplayedByAnother) {
    auto a = start();
    auto b = start();
    ASSERT_EQ(a->get("/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    const HttpResponse first = a->add(301, "k-301");
    EXPECT_EQ(first.body, kSucesso);
    const HttpResponse again = b->add(301, "k-301");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("Content-Type"), first.header("Content-Type"));
    EXPECT_EQ(again.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(b->add(301, "k-301", 2).status, 422);
    EXPECT_EQ(items(301), "1");
    EXPECT_EQ(keys("select count(*) || ' ' || count(store_xact) || ' ' || count(answered_at)"
                   " from dazavud.request_key"),
              "1 1 1");
}

// The store link cut between COMMIT and its answer: the write asks the store
// what became of its transaction and answers as committed, not as a failure.
TEST_F(ExactlyOnce, ACommitWhoseAnswerIsLostIsSettledAsCommitted) {
    StoreLink link;
    auto a = start(&link);
    ASSERT_EQ(a->get("/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    link.cut_after_next_commit();
    const HttpResponse r = a->add(302, "");
    EXPECT_EQ(link.cuts(), 1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kSucesso);
    EXPECT_EQ(items(302), "1");
    EXPECT_EQ(metric(a->port, "dazavud_store_writes_in_doubt_total"), 1);
    EXPECT_EQ(metric(a->port, "dazavud_store_in_doubt_settled_total{outcome=\"committed\"}"), 1);
    // The write goes on as any other afterwards.
    EXPECT_EQ(a->add(303, "").body, kSucesso);
    EXPECT_EQ(items(303), "1");
}

// The store cannot be asked either until the write's deadline (2 s here):
// 503, saying so, and the key kept with its transaction's id; its repeat, on
// another instance (of the same store: its settings name the same host),
// finds the transaction committed once the store answers again, and replays
// the answer.
TEST_F(ExactlyOnce, AWriteLeftInDoubtIsSettledByItsRepeatOnAnotherInstance) {
    StoreLink link;
    auto a = start(&link, "2000");
    auto b = start(&link);
    ASSERT_EQ(a->get("/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    link.cut_after_next_commit(4s);
    const HttpResponse doubt = a->add(304, "k-304");
    EXPECT_EQ(doubt.status, 503) << doubt.body;
    EXPECT_NE(doubt.body.find("pode ter sido feita"), std::string::npos) << doubt.body;
    EXPECT_EQ(items(304), "1");
    EXPECT_EQ(metric(a->port, "dazavud_store_in_doubt_settled_total{outcome=\"unsettled\"}"), 1);
    EXPECT_EQ(keys("select (store_xact is not null) || ' ' || (answered_at is null)"
                   " from dazavud.request_key where key = 'k-304'"),
              "true true");

    const HttpResponse repeat = b->add(304, "k-304");
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.body, kSucesso);
    EXPECT_EQ(repeat.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(metric(b->port, "dazavud_request_keys_settled_total{outcome=\"committed\"}"), 1);
    EXPECT_EQ(items(304), "1");
    // Settled once, for every later repeat.
    EXPECT_EQ(keys("select status || ' ' || body from dazavud.request_key where key = 'k-304'"),
              "200 " + std::string(kSucesso));
    EXPECT_EQ(a->add(304, "k-304").body, kSucesso);
}

// A COMMIT that never reached the store, with the store out of reach until
// the write's deadline: 503, its id kept; the store rolled it back with its
// session, so the repeat on another instance performs the write, once.
TEST_F(ExactlyOnce, AWriteInDoubtThatRolledBackIsPerformedByItsRepeat) {
    StoreLink link;
    auto a = start(&link, "2000");
    auto b = start(&link);
    ASSERT_EQ(a->get("/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    link.drop_next_commit(4s);
    EXPECT_EQ(a->add(307, "k-307").status, 503);
    EXPECT_EQ(items(307), "0");
    const HttpResponse repeat = b->add(307, "k-307");
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.body, kSucesso);
    EXPECT_EQ(repeat.header("Idempotent-Replayed"), "");
    EXPECT_EQ(metric(b->port, "dazavud_request_keys_settled_total{outcome=\"aborted\"}"), 1);
    EXPECT_EQ(items(307), "1");
    EXPECT_EQ(a->add(307, "k-307").header("Idempotent-Replayed"), "true");
    EXPECT_EQ(items(307), "1");
}

// An instance killed while its keyed write waits in the store: the store
// rolls that write back with its session, and the repeat on the other
// instance takes the claim over and writes the item once.
TEST_F(ExactlyOnce, AClaimOfAKilledInstanceIsPerformedOnceByAnother) {
    auto a = start();
    auto b = start();
    ASSERT_EQ(a->get("/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    StoreSession lock(db_);
    lock.exec("begin; lock table arqmesasitens in access exclusive mode");
    std::thread first([&] {
        try {
            (void)a->add(305, "k-305");
        } catch (const std::exception&) {
            // killed before it answered, as meant
        }
    });
    for (int i = 0; i < 100 && keys("select count(*) from dazavud.request_key") != "1"; ++i)
        std::this_thread::sleep_for(50ms);
    a->process.kill_now();
    first.join();
    lock.exec("rollback");
    const HttpResponse repeat = b->add(305, "k-305");
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.body, kSucesso);
    EXPECT_EQ(repeat.header("Idempotent-Replayed"), "");
    EXPECT_EQ(metric(b->port, "dazavud_request_keys_settled_total{outcome=\"never_reached\"}"), 1);
    EXPECT_EQ(items(305), "1");
    EXPECT_EQ(b->add(305, "k-305").header("Idempotent-Replayed"), "true");
    EXPECT_EQ(items(305), "1");
}

// A key claimed while the local database was away is kept in memory, and
// its repeat, once the local database is back, is answered from there: not
// performed a second time.
TEST_F(ExactlyOnce, AKeyKeptInMemoryWhileTheLocalDatabaseWasAwayStaysAnswered) {
    local_ = "dz_local_back_" + std::to_string(::getpid());
    auto a = start();
    ASSERT_EQ(a->get("/api/pedido/abrirmesa/12/5/ANA").body, kSucesso);
    ASSERT_EQ(a->add(306, "").body, kSucesso);
    const auto addon = [&] {
        HeaderList headers = test_user_authorization();
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Idempotency-Key", "k-306-ovo");
        return HttpClient(a->port).request(
            "POST", "/api/pedido/incluiradicional", headers,
            R"({"codmesa":12,"iditemmesa":306,"idadicionalitem":2,"nompro":"OVO","valor":2.5})");
    };
    EXPECT_EQ(addon().body, kSucesso);
    pg().exec_superuser("postgres", "create database " + local_);
    for (int i = 0; i < 400 && metric(a->port, "dazavud_localdb_up") != 1; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(metric(a->port, "dazavud_localdb_up"), 1);
    const HttpResponse repeat = addon();
    EXPECT_EQ(repeat.body, kSucesso);
    EXPECT_EQ(repeat.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(pg().value(db_, "select count(*) from arqmesasadicionais where iditemmesa = 306"),
              "1");
    EXPECT_EQ(a->process.stop(), 0);
    pg().exec_superuser("postgres", "drop database " + local_ + " with (force)");
}

}  // namespace
}  // namespace dz::test
