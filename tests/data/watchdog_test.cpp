// The store's clock on its own: a deadline armed while the watchdog already
// waits for a later one must still be kept.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "data/pg_watchdog.hpp"
#include "support/pg_cluster.hpp"

namespace dz::data::detail {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PGconn, decltype(&PQfinish)> connect_to_store() {
    auto& pg = test::PgCluster::instance();
    const std::string db = pg.fresh_database();
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {pg.socket_dir().c_str(), "5432", db.c_str(), "varentis", nullptr};
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0),
                                                      &PQfinish);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
}

TEST(StoreWatchdog, EarlierDeadlineArmedBehindALaterOneIsKept) {
    auto idle = connect_to_store();
    auto busy = connect_to_store();
    // The watchdog now waits for the far deadline (or its own next look).
    DeadlineGuard far(idle.get(), nullptr, Clock::now() + 60s);
    std::this_thread::sleep_for(50ms);

    const auto start = Clock::now();
    {
        DeadlineGuard near(busy.get(), nullptr, start + 300ms);
        std::unique_ptr<PGresult, decltype(&PQclear)> result(
            PQexec(busy.get(), "select pg_sleep(5)"), &PQclear);
        EXPECT_TRUE(near.fired());
        EXPECT_NE(PQresultStatus(result.get()), PGRES_TUPLES_OK);
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 700ms) << "the watchdog slept past the nearer deadline";
    EXPECT_FALSE(far.fired());
}

}  // namespace
}  // namespace dz::data::detail
