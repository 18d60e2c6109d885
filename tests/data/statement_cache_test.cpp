// Prepared statements kept on each pooled connection, against the test cluster.
#include "data/statement_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "data/UPoolConnection.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"

namespace dz::data {
namespace {

using test::ScopedEnv;

const char* const kByCode = "select codmesa from arqmesas where codmesa = :codmesa";
const char* const kByCodeRewritten = "select codmesa from arqmesas where codmesa = $1";
const char* const kWholeRow = "select * from arqmesas where codmesa = :codmesa";

class StatementCache : public test::ScratchStoreTest {
  protected:
    void SetUp() override {
        ScratchStoreTest::SetUp();
        sql("insert into arqmesas (codmesa, sitmesa, vrtotal) values (7, 'O', 0)");
    }
    void TearDown() override { pg().use_store(db_); }  // drops pools set up by a test's environment

    // What this session has prepared under the given text: how many statements
    // and how many times they ran.
    static std::pair<int, int> prepared(Connection& conn, std::string_view text) {
        const auto rs = conn.query(
            "select count(*)::int4 as n, coalesce(sum(generic_plans + custom_plans), 0)::int4 as "
            "runs "
            "from pg_prepared_statements where statement = :text",
            Params().set("text", text));
        return {rs.as_int(0, "n"), rs.as_int(0, "runs")};
    }
};

TEST_F(StatementCache, StatementIsPreparedOnceAndRunByNameAfterThat) {
    for (int i = 0; i < 3; ++i) {
        Connection conn(kConexaoLumbraEstoque);  // the same physical connection each time
        EXPECT_EQ(conn.query(kByCode, Params().set("codmesa", 7)).row_count(), 1);
    }
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_EQ(prepared(conn, kByCodeRewritten), std::make_pair(1, 3));
    const auto names = conn.query("select name from pg_prepared_statements where statement = :text",
                                  Params().set("text", kByCodeRewritten));
    EXPECT_EQ(names.as_text(0, 0).rfind("dz", 0), 0u) << names.as_text(0, 0);

    // The same text with another parameter type is another statement.
    EXPECT_EQ(conn.query(kByCode, Params().set("codmesa", 7.0)).row_count(), 1);
    EXPECT_EQ(prepared(conn, kByCodeRewritten).first, 2);
}

// Behind a pooler that gives each transaction any store connection, a name
// can reach a session where another connection prepared its own statements:
// there it must name the same text or nothing, never another statement.
TEST(StatementNames, AreNumberedPerConnectionAndTaggedWithTheirText) {
    const auto by_code = detail::StatementCache::key(kByCodeRewritten, {23});
    const auto by_code_real = detail::StatementCache::key(kByCodeRewritten, {701});
    const auto whole =
        detail::StatementCache::key("select * from arqmesas where codmesa = $1", {23});
    detail::StatementCache first;
    detail::StatementCache second;
    detail::StatementCache third;
    const auto a = first.add(by_code, 8).name;
    const auto b = second.add(whole, 8).name;
    const auto c = third.add(by_code_real, 8).name;
    EXPECT_EQ(a.rfind("dz1_", 0), 0u) << a;
    EXPECT_EQ(b.rfind("dz1_", 0), 0u) << b;
    EXPECT_NE(a, b);  // the same number, other texts
    EXPECT_NE(a, c);  // the same text, other parameter types
    detail::StatementCache fourth;
    EXPECT_EQ(fourth.add(by_code, 8).name, a);  // the same number and text: the same statement
    first.confirm(by_code, a);
    EXPECT_EQ(first.add(whole, 8).name.rfind("dz2_", 0), 0u);
}

TEST_F(StatementCache, WithoutPoolingNothingIsPrepared) {
    ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "0");
    pg().use_store(db_);
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_EQ(conn.query(kByCode, Params().set("codmesa", 7)).row_count(), 1);
    EXPECT_EQ(conn.query("select count(*)::int4 from pg_prepared_statements").as_int(0, 0), 0);
}

TEST_F(StatementCache, FailedPrepareIsNotRemembered) {
    Connection conn(kConexaoLumbraEstoque);
    EXPECT_THROW(conn.query("select nosuchcolumn from arqmesas"), StoreError);
    EXPECT_THROW(conn.query("select nosuchcolumn from arqmesas"), StoreError);
    pg().value(db_, "alter table arqmesas add column nosuchcolumn int4");
    EXPECT_EQ(conn.query("select nosuchcolumn from arqmesas").row_count(), 1);
}

TEST_F(StatementCache, WholeRowReadSurvivesAColumnAddedUnderIt) {
    int columns = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        columns = conn.query(kWholeRow, Params().set("codmesa", 7)).column_count();
    }
    pg().value(db_, "alter table arqmesas add column extra int4");
    Connection conn(kConexaoLumbraEstoque);
    const auto rs = conn.query(kWholeRow, Params().set("codmesa", 7));
    EXPECT_EQ(rs.column_count(), columns + 1);
    EXPECT_EQ(rs.row_count(), 1);
    EXPECT_EQ(conn.query(kWholeRow, Params().set("codmesa", 7)).column_count(), columns + 1);
}

TEST_F(StatementCache, InsideATransactionTheStaleReadFailsAndTheNextOperationPreparesAnew) {
    int columns = 0;
    {
        Connection conn(kConexaoLumbraEstoque);
        columns = conn.query(kWholeRow, Params().set("codmesa", 7)).column_count();
    }
    pg().value(db_, "alter table arqmesas add column extra int4");
    {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        try {
            (void)tx.exec(kWholeRow, Params().set("codmesa", 7));
            ADD_FAILURE() << "a stale plan inside a transaction must fail, not be retried";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.sqlstate(), "0A000");
        }
    }
    Connection conn(kConexaoLumbraEstoque);
    {
        Transaction tx(conn);
        EXPECT_EQ(tx.exec(kWholeRow, Params().set("codmesa", 7)).column_count(), columns + 1);
        tx.commit();
    }
    // The forgotten statement was deallocated once the transaction was over.
    const auto rs = conn.query(
        "select count(*)::int4 from pg_prepared_statements where statement like 'select *%'");
    EXPECT_EQ(rs.as_int(0, 0), 1);
}

TEST_F(StatementCache, PatternStatementIsPlannedOnceNotOnEveryRun) {
    const char* const kByName = "select codpro from arqest where nompro like :nompro";
    const char* const kByNameRewritten = "select codpro from arqest where nompro like $1";
    // The first statement of this connection runs inside a transaction that is
    // rolled back: it is planned as the rest are, and what the connection asked
    // of the store outlives the rollback.
    {
        Connection conn(kConexaoLumbraEstoque);
        Transaction tx(conn);
        (void)tx.exec(kByName, Params().set("nompro", "%PIZZA%"));
    }
    for (int i = 0; i < 8; ++i) {
        Connection conn(kConexaoLumbraEstoque);
        (void)conn.query(kByName, Params().set("nompro", i % 2 ? "%PIZZA%" : "%SUCO%"));
    }
    Connection conn(kConexaoLumbraEstoque);
    const auto rs = conn.query(
        "select generic_plans::int4 as generic, custom_plans::int4 as custom from "
        "pg_prepared_statements "
        "where statement = :text",
        Params().set("text", kByNameRewritten));
    ASSERT_EQ(rs.row_count(), 1);
    EXPECT_EQ(rs.as_int(0, "custom"), 0);
    EXPECT_EQ(rs.as_int(0, "generic"), 9);
}

TEST_F(StatementCache, LeastRecentlyUsedStatementIsDeallocatedBeyondTheCap) {
    ScopedEnv cap("DAZAVUD_DB_STATEMENT_CACHE", "3");
    pg().use_store(db_);
    Connection conn(kConexaoLumbraEstoque);
    const std::string a = "select 1 as a", b = "select 2 as b", c = "select 3 as c";
    for (const auto& sql : {a, b, c}) (void)conn.query(sql);
    (void)conn.query(a);  // a is now the most recently used; b the least
    // The count statement itself takes a place and pushes b out.
    EXPECT_EQ(prepared(conn, b).first, 0);
    EXPECT_EQ(prepared(conn, a).first, 1);
    EXPECT_EQ(prepared(conn, c).first, 1);
    EXPECT_EQ(conn.query("select count(*)::int4 from pg_prepared_statements").as_int(0, 0), 3);
    // An evicted statement still runs: it is prepared again.
    EXPECT_EQ(conn.query(b).as_int(0, 0), 2);
}

}  // namespace
}  // namespace dz::data
