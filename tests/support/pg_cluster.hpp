#pragma once
// The throwaway PostgreSQL cluster of a test run.
//
// When DAZAVUD_TEST_PGHOST names a Unix-socket folder (a cluster started by
// tests/support/pg_cluster.sh; ctest starts one for the whole run and sets
// the variable), the tests use it. Otherwise the first call to
// PgCluster::instance() starts one with that script for this program alone:
// initdb into a fresh /tmp folder, a server that listens only on the socket
// "<folder>/.s.PGSQL.5432" (no TCP); it is stopped and the folder removed when
// the program exits. As root, initdb and postgres run as the user "nobody".
//
// The cluster looks like a Brazilian back office: lc_monetary and lc_numeric
// pt_BR.UTF-8, TimeZone America/Sao_Paulo, messages in English (C). Trust
// authentication; the role "varentis" (LOGIN CREATEDB, no superuser) owns the
// template database that holds db/schema.sql and every database made from it.
// The cluster also holds the server's own database, local_database(), shared
// by every server of the run as instances share one in a restaurant; the
// servers reach it as "postgres" and migrate it themselves.
//
//   auto& pg = dz::test::PgCluster::instance();
//   std::string db = pg.fresh_database();        // CREATE DATABASE ... TEMPLATE
//   pg.exec(db, "insert into arqven values ('001', 'ANA')");
//   EXPECT_EQ(pg.value(db, "select count(*) from arqven"), "1");
//   pg.use_store(db);   // dz::settings() + RegistrarConexoes() aimed at db
//                       // (and at the shared local database)
//
// A test fixture that needs a store of its own derives from ScratchStoreTest.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::test {

class PgCluster {
  public:
    // Starts or attaches to the cluster on first use; aborts the test program
    // with a message on stderr when that is impossible.
    static PgCluster& instance();

    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;
    ~PgCluster();

    // The folder holding the server's socket: what a "host" setting names.
    [[nodiscard]] const std::string& socket_dir() const noexcept { return socket_dir_; }
    [[nodiscard]] static constexpr int port() noexcept { return 5432; }
    [[nodiscard]] static constexpr const char* role() noexcept { return "varentis"; }
    // The template database (db/schema.sql, no rows). Never connect to it:
    // a session there makes CREATE DATABASE ... TEMPLATE fail.
    [[nodiscard]] const std::string& template_database() const noexcept { return template_; }
    // The local database every server of the run shares (no tables until a
    // server migrates it).
    [[nodiscard]] static constexpr const char* local_database() noexcept { return "dz_local"; }

    // A new database cloned from the template, owned by "varentis". Databases
    // made here are dropped at exit when the cluster is someone else's.
    std::string fresh_database();
    // The same, with db/demo.sql loaded on top.
    std::string demo_database();
    // A new database without any table, owned by "varentis": for a store whose
    // tables are not db/schema.sql's, or a local database of a test's own.
    std::string blank_database();

    // Runs SQL text (several statements allowed) on database db as "varentis";
    // throws std::runtime_error with the server's message on failure.
    void exec(std::string_view db, std::string_view sql);
    // Runs one query as "varentis" (or user) and returns its rows in text
    // format (std::nullopt for null). Note: the text form follows the cluster's
    // settings (money as "R$ 1.234,50", timestamptz in America/Sao_Paulo).
    std::vector<std::vector<std::optional<std::string>>> rows(std::string_view db,
                                                              std::string_view sql,
                                                              const char* user = role());
    // The first column of the first row as text; "" for null or no row.
    std::string value(std::string_view db, std::string_view sql, const char* user = role());
    // Every row of the tables, each in id order, as one text ("a|b#c|d"): what
    // a test compares to see that nothing was written.
    std::string snapshot(std::string_view db, std::initializer_list<std::string_view> tables);
    // Runs SQL as the superuser "postgres" (roles, server settings).
    void exec_superuser(std::string_view db, std::string_view sql);

    // Points dz::settings() (both host settings at socket_dir(), the store's
    // database at db, the local one at local_db, local_database() when empty)
    // and calls dz::data::RegistrarConexoes().
    void use_store(std::string_view db, std::string_view local_db = {});

  private:
    PgCluster();
    void start_own_cluster();
    void ensure_role_and_template();

    std::string socket_dir_;
    std::string own_dir_;  // non-empty when this program started the cluster
    std::string template_;
    std::vector<std::string> created_;
    int counter_ = 0;
};

// A text as an SQL string literal: 'O''NEIL'.
std::string sql_literal(std::string_view text);

// A test with a scratch database of its own, made from the template and set
// as the store before the test body runs (the local database is the shared one).
class ScratchStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        pg().use_store(db_);
    }

    static PgCluster& pg() { return PgCluster::instance(); }
    void sql(std::string_view text) { pg().exec(db_, text); }
    std::string value(std::string_view query) { return pg().value(db_, query); }
    std::string snapshot(std::initializer_list<std::string_view> tables) {
        return pg().snapshot(db_, tables);
    }

    std::string db_;
};

}  // namespace dz::test
