// The audit trail's retention on a real local database: rows past the days
// kept go, the rest stay, and while another instance holds the purge's turn
// this one deletes nothing.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "data/local_store.hpp"
#include "services/audit.hpp"
#include "support/pg_cluster.hpp"

namespace dz::services {
namespace {

namespace local_store = data::local_store;

test::PgCluster& pg() { return test::PgCluster::instance(); }

class AuditRetention : public ::testing::Test {
  protected:
    void SetUp() override {
        local_ = pg().blank_database();
        pg().use_store("postgres", local_);
        keeper_ =
            std::make_unique<local_store::Keeper>([](local_store::Severity, const std::string&) {});
        // Stops the set-up if the store did not come up, since the insert below needs
        // dazavud.audit to exist.
        ASSERT_TRUE(local_store::ready());
        // Rows 1 to 4 are 200, 31, 29 and 0 days old.
        pg().exec_superuser(
            local_,
            "insert into dazavud.audit (at, instance, store, actor, address, action,"
            " outcome) select now() - make_interval(days => d), 'h:1', 's', 'device',"
            " '127.0.0.1', 'cancelar_item', 'ok' from unnest(array[200, 31, 29, 0]) d");
    }
    // Ids follow the order of the inserted array, so "3,4" means the rows of 29 and 0 days are
    // left.
    std::string left() {
        return pg().value(local_, "select string_agg(id::text, ',' order by id) from dazavud.audit",
                          "postgres");
    }

    std::string local_;
    std::unique_ptr<local_store::Keeper> keeper_;
};

TEST_F(AuditRetention, DeletesTheRowsOlderThanTheDaysKept) {
    // Ages 200 and 31 are past 30 days and 29 is not, so purge, which returns the number of rows
    // deleted, gives 2.
    EXPECT_EQ(audit::Retention::purge(30), 2);
    EXPECT_EQ(left(), "3,4");
    EXPECT_EQ(audit::Retention::purge(30), 0);
    EXPECT_EQ(audit::Retention::purge(1), 1);
    EXPECT_EQ(left(), "4");
}

TEST_F(AuditRetention, SkipsItsTurnWhileAnotherInstancePurges) {
    // The other instance needs a connection of its own, because a session never conflicts with an
    // advisory lock it holds itself.
    const std::unique_ptr<PGconn, decltype(&PQfinish)> other(
        PQconnectdb(("host=" + pg().socket_dir() + " dbname=" + local_ + " user=postgres").c_str()),
        &PQfinish);
    const auto exec = [&](const std::string& sql) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(other.get(), sql.c_str()),
                                                              &PQclear);
        return PQresultStatus(r.get());
    };
    // The lock lasts until its transaction ends; without this begin it would be gone as soon as
    // the select finished.
    ASSERT_EQ(exec("begin"), PGRES_COMMAND_OK);
    ASSERT_EQ(
        exec("select pg_advisory_xact_lock(" + std::to_string(audit::Retention::kPurgeLock) + ")"),
        PGRES_TUPLES_OK)
        << PQerrorMessage(other.get());
    // Two rows are due, but the lock is taken. A purge that waited for it would hang here, since
    // the rollback comes later on this same thread.
    EXPECT_EQ(audit::Retention::purge(30), 0);
    EXPECT_EQ(left(), "1,2,3,4");
    ASSERT_EQ(exec("rollback"), PGRES_COMMAND_OK);
    EXPECT_EQ(audit::Retention::purge(30), 2);
}

}  // namespace
}  // namespace dz::services
