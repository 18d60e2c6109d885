// Connections, transactions and the pool against the test cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/metrics.hpp"
#include "common/settings.hpp"
#include "data/UPoolConnection.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"

namespace dz::data {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnv;

class StorePool : public test::ScratchStoreTest {
  protected:
    std::string count_mesas() { return value("select count(*) from arqmesas"); }
    bool backend_alive(int pid) {
        return value("select count(*) from pg_stat_activity where pid = " + std::to_string(pid)) ==
               "1";
    }
    void wait_backend_gone(int pid) {
        for (int i = 0; i < 200 && backend_alive(pid); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(backend_alive(pid));
    }
};

const char* const kInsertMesa =
    "insert into arqmesas (codmesa, sitmesa, vrtotal) values (:codmesa, :sitmesa, 0)";

TEST_F(StorePool, CommittedWriteIsVisible) {
    {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        tx.exec(kInsertMesa, Params().set("codmesa", 12).set("sitmesa", "O"));
        tx.commit();
    }
    EXPECT_EQ(pg().value(db_, "select codmesa || sitmesa from arqmesas"), "12O");
}

TEST_F(StorePool, WriteWhoseSecondStatementFailsLeavesNoTrace) {
    {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        tx.exec(kInsertMesa, Params().set("codmesa", 12).set("sitmesa", "O"));
        try {
            tx.exec("update arqmesas set coluna_inexistente = 1 where codmesa = :codmesa",
                    Params().set("codmesa", 12));
            FAIL() << "the update should fail";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.sqlstate(), "42703");
            EXPECT_NE(std::string(e.what()).find("coluna_inexistente"), std::string::npos);
            EXPECT_EQ(e.kind(), "EDatabaseError");
        }
        // Committing an aborted transaction must not pass for success.
        EXPECT_THROW(tx.commit(), StoreError);
    }
    EXPECT_EQ(count_mesas(), "0");
}

TEST_F(StorePool, TransactionLeftOpenIsRolledBackAndItsConnectionStaysClean) {
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
        Transaction tx(conn);
        tx.exec(kInsertMesa, Params().set("codmesa", 7).set("sitmesa", "O"));
    }
    EXPECT_EQ(count_mesas(), "0");
    Connection again(kConexaoLumbraEstoque);
    EXPECT_EQ(again.backend_pid(), pid);  // rolled back cleanly, so reused
    Transaction tx(again);                // and BEGIN works: no transaction was left open
    EXPECT_EQ(tx.exec("select count(*) from arqmesas").as_int(0, 0), 0);
}

TEST_F(StorePool, ConnectionLeftInsideATransactionIsDroppedNotReused) {
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
        conn.query("begin");
        conn.query(kInsertMesa, Params().set("codmesa", 9).set("sitmesa", "O"));
    }
    Connection next(kConexaoLumbraEstoque);
    EXPECT_NE(next.backend_pid(), pid);
    wait_backend_gone(pid);
    EXPECT_EQ(count_mesas(), "0");
}

TEST_F(StorePool, SequentialOperationsReuseOnePhysicalConnection) {
    int first = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        first = conn.backend_pid();
    }
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_EQ(conn.backend_pid(), first);
}

TEST_F(StorePool, PoolSizeZeroOpensOneConnectionPerOperation) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "0");
    pg().use_store(db_);
    int first = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        first = conn.backend_pid();
    }
    wait_backend_gone(first);
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_NE(conn.backend_pid(), first);
}

TEST_F(StorePool, TwoOperationsAtOnceGetTwoConnections) {
    Connection a(kConexaoLumbraEstoque);
    Connection b(kConexaoLumbraEstoque);
    EXPECT_NE(a.backend_pid(), b.backend_pid());
    // Each sees only its own transaction until commit.
    Transaction ta(a);
    ta.exec(kInsertMesa, Params().set("codmesa", 1).set("sitmesa", "O"));
    EXPECT_EQ(b.query("select count(*) from arqmesas").as_int(0, 0), 0);
    ta.commit();
    EXPECT_EQ(b.query("select count(*) from arqmesas").as_int(0, 0), 1);
}

TEST_F(StorePool, ExhaustedPoolWaitsForAFreedConnection) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    ScopedEnv timeout("DAZAVUD_DB_CONNECT_TIMEOUT", "5");
    pg().use_store(db_);
    auto held = std::make_unique<Connection>(kConexaoLumbraEstoque);
    const int pid = held->backend_pid();
    auto waiter = std::async(std::launch::async, [] {
        Connection conn(kConexaoLumbraEstoque);
        return conn.backend_pid();
    });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);  // still waiting
    held.reset();
    EXPECT_EQ(waiter.get(), pid);
}

// Whether operations queue for a connection (the server sends reads to its
// workers while they do) follows the queue: a waiter served, a waiter that
// times out.
TEST_F(StorePool, QueueSignalFollowsTheWaitersServedOrTimedOut) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    ScopedEnv timeout("DAZAVUD_DB_CONNECT_TIMEOUT", "1");
    pg().use_store(db_);
    auto held = std::make_unique<Connection>(kConexaoLumbraEstoque);
    EXPECT_FALSE(operations_queue());
    auto served = std::async(std::launch::async, [] { Connection conn(kConexaoLumbraEstoque); });
    for (int i = 0; i < 200 && !operations_queue(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(operations_queue());
    held.reset();
    served.get();
    EXPECT_FALSE(operations_queue());
    Connection again(kConexaoLumbraEstoque);
    EXPECT_THROW(Connection late(kConexaoLumbraEstoque), StoreError);
    EXPECT_FALSE(operations_queue());
}

// A worker that gives its connection back and asks again at once must not
// overtake an operation already waiting: the waiter gets the next release.
TEST_F(StorePool, WaitingOperationIsServedBeforeOneThatAsksAgainAtOnce) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    ScopedEnv timeout("DAZAVUD_DB_CONNECT_TIMEOUT", "3");
    pg().use_store(db_);
    auto held = std::make_unique<Connection>(kConexaoLumbraEstoque);
    std::atomic<bool> served{false};
    auto waiter = std::async(std::launch::async, [&] {
        Connection conn(kConexaoLumbraEstoque);
        served = true;
    });
    std::this_thread::sleep_for(200ms);  // the waiter is queued
    // Give back and take again, many times, for longer than the waiter's time-out.
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    held.reset();
    while (!served && std::chrono::steady_clock::now() < until) {
        Connection again(kConexaoLumbraEstoque);
        ++rounds;
    }
    EXPECT_NO_THROW(waiter.get());
    EXPECT_TRUE(served);
    EXPECT_LE(rounds, 1) << "the waiter was overtaken " << rounds << " times";
}

TEST_F(StorePool, ExhaustedPoolFailsWithStoreErrorAfterTheTimeout) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "1");
    ScopedEnv timeout("DAZAVUD_DB_CONNECT_TIMEOUT", "1");
    pg().use_store(db_);
    Connection held(kConexaoLumbraEstoque);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Connection second(kConexaoLumbraEstoque), StoreError);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 30s);  // bounded, not hung
}

TEST_F(StorePool, UnreachableStoreFailsWithStoreErrorWithoutThePassword) {
    ScopedEnv password("DAZAVUD_DB_PASSWORD", "segredo-nao-mostrar");
    auto& s = dz::settings();
    s.HostServer = pg().socket_dir() + "/nao-existe";
    RegistrarConexoes();
    try {
        Connection conn(kConexaoLumbraEstoque);
        FAIL() << "connected to a folder without a server";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.sqlstate(), "08001");
        EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos) << e.what();
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST_F(StorePool, UnknownDatabaseFailsWithStoreError) {
    pg().use_store("banco_que_nao_existe");
    EXPECT_THROW(Connection conn(kConexaoLumbraEstoque), StoreError);
}

TEST_F(StorePool, TerminatedBackendIsReplacedByAFreshConnection) {
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
    }
    pg().exec(db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
    wait_backend_gone(pid);
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_EQ(conn.query("select 1 as um").as_int(0, "um"), 1);
    EXPECT_NE(conn.backend_pid(), pid);
}

// After a store restart every idle connection in the pool is dead, which only
// its first step finds out: each of three operations at once replaces the one
// it got and goes on, with a read and with a transaction's BEGIN alike.
TEST_F(StorePool, EveryDeadIdleConnectionIsReplacedByTheStepThatFindsIt) {
    const std::pair<const char*, std::function<void(Connection&, int)>> steps[] = {
        {"read",
         [](Connection& conn, int i) {
             EXPECT_EQ(conn.query("select :n as n", Params().set("n", i)).as_int(0, "n"), i);
         }},
        {"write",
         [](Connection& conn, int i) {
             Transaction tx(conn);
             tx.exec(kInsertMesa, Params().set("codmesa", i).set("sitmesa", "O"));
             tx.commit();
         }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        sql("delete from arqmesas");
        std::vector<int> pids;
        {
            Connection a(kConexaoLumbraEstoque);
            Connection b(kConexaoLumbraEstoque);
            Connection c(kConexaoLumbraEstoque);
            pids = {a.backend_pid(), b.backend_pid(), c.backend_pid()};
        }
        for (int pid : pids)
            pg().exec(db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
        for (int pid : pids) wait_backend_gone(pid);
        const auto replaced = metrics::read(metrics::store().replaced);
        {
            Connection a(kConexaoLumbraEstoque);
            Connection b(kConexaoLumbraEstoque);
            Connection c(kConexaoLumbraEstoque);
            EXPECT_NO_THROW(step(a, 1));
            EXPECT_NO_THROW(step(b, 2));
            EXPECT_NO_THROW(step(c, 3));
        }
        EXPECT_EQ(metrics::read(metrics::store().replaced) - replaced, 3U);
    }
    EXPECT_EQ(count_mesas(), "3");
}

// A pooled connection that dies under a transaction's first statement, after
// answering its BEGIN: the statement goes again on a new connection inside a
// transaction of its own (what a rollback then undoes), and when no new
// connection can be had the transaction never started and its rollback has
// nothing to do.
TEST_F(StorePool, FirstStatementRepeatedAfterItsConnectionDiedStaysInATransaction) {
    const std::string kSlowInsert =
        "insert into arqmesas (codmesa, sitmesa, vrtotal) select :codmesa, 'O', 0 from "
        "pg_sleep(0.3)";
    // As the superuser, whose logins the role's limit does not count.
    const auto as_postgres = [this](const std::string& query) {
        return pg().value(db_, query, "postgres");
    };
    const auto kill_while_sleeping = [as_postgres, db = db_](bool refuse_logins) {
        return std::async(std::launch::async, [as_postgres, db, refuse_logins] {
            for (int i = 0; i < 500; ++i) {
                const std::string pid = as_postgres(
                    "select coalesce(max(pid), 0) from pg_stat_activity where query like "
                    "'insert into arqmesas%pg_sleep%' and state = 'active'");
                if (pid != "0") {
                    // This test's database only: the role is every test's.
                    if (refuse_logins)
                        as_postgres("alter database \"" + db + "\" connection limit 0");
                    as_postgres("select pg_terminate_backend(" + pid + ")");
                    for (int k = 0; k < 200 && as_postgres("select count(*) from pg_stat_activity "
                                                           "where pid = " +
                                                           pid) != "0";
                         ++k)
                        std::this_thread::sleep_for(10ms);
                    return true;
                }
                std::this_thread::sleep_for(5ms);
            }
            return false;
        });
    };
    for (const bool refuse_logins : {false, true}) {
        SCOPED_TRACE(refuse_logins ? "no new connection" : "a new connection");
        { Connection warm(kConexaoLumbraEstoque); }  // the next lease reuses it
        {
            Connection conn(kConexaoLumbraEstoque);
            Transaction tx(conn);
            auto killer = kill_while_sleeping(refuse_logins);
            if (refuse_logins) {
                EXPECT_THROW(tx.exec(kSlowInsert, Params().set("codmesa", 21)), StoreError);
                EXPECT_TRUE(tx.failed_to_begin());
                EXPECT_NO_THROW(tx.rollback());
            } else {
                tx.exec(kSlowInsert, Params().set("codmesa", 21));
                tx.rollback();
            }
            EXPECT_TRUE(killer.get());
        }
        as_postgres("alter database \"" + db_ + "\" connection limit -1");
        EXPECT_EQ(count_mesas(), "0");
    }
}

// Inside a transaction nothing is repeated: the statement that finds the
// connection gone fails, and what the transaction did is not there.
TEST_F(StorePool, ConnectionLostInsideATransactionFailsWithoutRepeating) {
    { Connection warm(kConexaoLumbraEstoque); }  // the next lease reuses it
    const auto replaced = metrics::read(metrics::store().replaced);
    {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        tx.exec(kInsertMesa, Params().set("codmesa", 12).set("sitmesa", "O"));
        const int pid = conn.backend_pid();
        pg().exec(db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
        wait_backend_gone(pid);
        EXPECT_THROW(tx.exec("update arqmesas set vrtotal = 1"), StoreError);
    }
    EXPECT_EQ(metrics::read(metrics::store().replaced), replaced);
    EXPECT_EQ(count_mesas(), "0");
}

// A transaction's BEGIN goes with its first statement. A connection lost
// before BEGIN was answered never started the transaction; a statement the
// store refuses after BEGIN has aborted one that did start; a transaction
// that runs nothing sends nothing.
TEST_F(StorePool, BeginTravelsWithTheFirstStatement) {
    {
        Connection conn(kConexaoLumbraEstoque);
        const int pid = conn.backend_pid();
        pg().exec(db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
        wait_backend_gone(pid);
        Transaction tx(conn);
        EXPECT_THROW(tx.exec(kInsertMesa, Params().set("codmesa", 13).set("sitmesa", "O")),
                     StoreError);
        EXPECT_TRUE(tx.failed_to_begin());
    }
    {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        EXPECT_THROW(tx.exec("select * from no_such_table"), StoreError);
        EXPECT_FALSE(tx.failed_to_begin());
        try {
            tx.exec("select 1");
            ADD_FAILURE() << "the refused statement must have aborted the transaction";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.sqlstate(), "25P02");
        }
    }
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
        Transaction tx(conn);
        tx.commit();
    }
    Connection again(kConexaoLumbraEstoque);
    EXPECT_EQ(again.backend_pid(), pid);
    {
        Transaction tx(again);
        tx.exec(kInsertMesa, Params().set("codmesa", 14).set("sitmesa", "O"));
        EXPECT_EQ(tx.exec("select count(*) from arqmesas").as_int(0, 0), 1);
        tx.rollback();
    }
    EXPECT_EQ(count_mesas(), "0");
    // Asked for, the transaction's id comes with BEGIN: the one the store gives it.
    {
        Transaction tx(again);
        tx.ask_xact_id();
        EXPECT_EQ(tx.xact_id(), "");
        tx.exec(kInsertMesa, Params().set("codmesa", 15).set("sitmesa", "O"));
        EXPECT_NE(tx.xact_id(), "");
        EXPECT_EQ(tx.exec("select pg_current_xact_id()::text").as_text(0, 0), tx.xact_id());
        tx.rollback();
    }
}

TEST_F(StorePool, BackendKilledDuringAnOperationGivesStoreErrorAndIsDropped) {
    int pid = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        pid = conn.backend_pid();
        pg().exec(db_, "select pg_terminate_backend(" + std::to_string(pid) + ")");
        EXPECT_THROW(conn.query("select 1"), StoreError);
    }
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_NE(conn.backend_pid(), pid);
    EXPECT_EQ(conn.query("select 2").as_int(0, 0), 2);
}

TEST_F(StorePool, StatementTimeoutEndsALongStatement) {
    ScopedEnv statement("DAZAVUD_DB_STATEMENT_TIMEOUT_MS", "200");
    pg().use_store(db_);
    Connection conn(kConexaoLumbraEstoque);
    try {
        conn.query("select pg_sleep(20)");
        FAIL() << "the statement should time out";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.sqlstate(), "57014");
    }
    EXPECT_EQ(conn.query("select 3").as_int(0, 0), 3);  // the connection is still usable
}

TEST_F(StorePool, StoreDefaultsAndSequencesAreThere) {
    Connection conn(kConexaoLumbraEstoque);
    Transaction tx(conn);
    tx.exec("insert into arqmesasitens (id, codmesa, sitlan) values (:id, :codmesa, :sitlan)",
            Params().set("id", 5).set("codmesa", 12).set("sitlan", "V"));
    tx.exec(
        "insert into arqmesasadicionais (codmesa, iditemmesa, valor) values "
        "(:codmesa, :iditemmesa, :valor)",
        Params().set("codmesa", 12).set("iditemmesa", 5).set("valor", 2.5));
    EXPECT_EQ(tx.exec("select impresso from arqmesasitens where id = :id", Params().set("id", 5))
                  .as_text(0, 0),
              "N");
    EXPECT_GT(tx.exec("select id from arqmesasadicionais").as_int(0, 0), 0);
    for (const char* seq : {"arqmesas_id_seq", "arqmesasitens_id_seq", "arqmesasadicionais_id_seq",
                            "arqmesaspreferencias_id_seq"}) {
        EXPECT_GT(tx.exec(std::string("select nextval('") + seq + "');").as_int(0, "nextval"), 0);
    }
    tx.commit();
}

TEST_F(StorePool, UnregisteredDefinitionRaisesStoreError) {
    EXPECT_THROW(Connection conn("CONEXAO_QUE_NAO_EXISTE"), StoreError);
}

}  // namespace
}  // namespace dz::data
