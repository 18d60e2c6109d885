#pragma once
// A session of the test's own on a database of the cluster, outside any
// server: to hold a lock or a transaction open while a server works.
//
//     StoreSession hang(local_db, "postgres");
//     hang.exec("begin; lock table dazavud.audit in access exclusive mode");

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "support/pg_cluster.hpp"

namespace dz::test {

struct StoreSession {
    explicit StoreSession(const std::string& db, const std::string& user = PgCluster::role())
        : conn(PQconnectdb(("host=" + PgCluster::instance().socket_dir() + " dbname=" + db +
                            " user=" + user)
                               .c_str()),
               &PQfinish) {}
    void exec(const std::string& sql) {
        const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()),
                                                              &PQclear);
        ASSERT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn;
};

}  // namespace dz::test
