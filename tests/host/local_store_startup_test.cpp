// The server's own database at start-up of the real executable: migrated as
// the named user and recorded with the instance; absent or not answering, the
// server serves as before and says what is off; a database that appears later
// is migrated in the background; a schema newer than the executable stops
// start-up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/settings.hpp"
#include "data/local_store.hpp"
#include "support/http_client.hpp"
#include "support/param_name.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

// One cluster serves the whole test process, so what a test creates on it outlives that test.
// Hence the tests below put their pid into database names and drop what they made.
PgCluster& pg() { return PgCluster::instance(); }

// Kept as text because metric samples and SQL results arrive as text and are compared with it
// directly.
const std::string kKnown = std::to_string(data::local_store::known_version());

// The value of an unlabelled sample of a /metrics page; nothing when absent.
std::optional<std::string> sample(const std::string& page, const std::string& name) {
    // The newline ties the name to the start of a line, so a "# HELP" line or a longer name ending
    // the same way does not match; the blank rules out labelled samples, whose name is followed by
    // "{". From "\ndazavud_localdb_up 1\n" the result is "1".
    const std::string head = "\n" + name + " ";
    const auto at = page.find(head);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + head.size();
    // On a last line without a newline, find gives npos; the count is then huge and substr cuts it
    // at the end of the page.
    return page.substr(from, page.find('\n', from) - from);
}

// Sent without credentials, unlike Started::get. The status is not looked at: a page that failed
// shows up as absent samples, which equal no expected value.
std::string metrics(std::uint16_t port) { return HttpClient(port).request("GET", "/metrics").body; }

// The search moves on by one character, so overlapping hits count too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A server on a fresh store whose local database settings are the test's own.
struct Started {
    // The port comes from the initialiser list because the settings and the start both need it.
    // Each server gets its own fresh main store, so only the local database differs between tests.
    explicit Started(std::string host, std::string database) : port(free_port()) {
        IniValues values = cluster_settings(pg().fresh_database(), port);
        values.host_dbtirvel = std::move(host);
        values.database_dbtirvel = std::move(database);
        // Kept instead of asserted: ASSERT macros cannot be used in a constructor, so each test
        // checks it first.
        listening = process.start_listening(values, port);
    }
    HttpResponse get(std::string_view target) {
        return HttpClient(port).request("GET", target, test_user_authorization());
    }

    std::uint16_t port;
    ServerProcess process;
    bool listening = false;
};

struct OffCase {
    const char* name;
    bool configured;
    // Resolved in the test body, so the table itself need not touch the cluster.
    const char* host;  // nullptr: the cluster's
    const char* database;
    // Matched as a substring, so a row may give only the start of a message whose rest varies.
    const char* line;  // what the console says once
};

class LocalStoreOff : public ::testing::TestWithParam<OffCase> {};

TEST_P(LocalStoreOff, ServerServesAsBeforeAndSaysWhatIsOff) {
    const OffCase& c = GetParam();
    Started server(c.host != nullptr ? c.host : pg().socket_dir(), c.database);
    ASSERT_TRUE(server.listening) << server.process.transcript();
    EXPECT_EQ(server.get("/api/produtos/grupos").status, 200);
    EXPECT_EQ(server.get("/health/ready").status, 200);
    const std::string page = metrics(server.port);
    EXPECT_EQ(sample(page, "dazavud_localdb_configured"), c.configured ? "1" : "0") << page;
    EXPECT_EQ(sample(page, "dazavud_localdb_up"), "0");
    EXPECT_EQ(sample(page, "dazavud_localdb_schema_version"), "0");
    // Stopped before the output is counted, so that lines written during shutdown are included.
    EXPECT_EQ(server.process.stop(), 0);
    EXPECT_EQ(occurrences(server.process.output(), c.line), 1U) << server.process.output();
    // Case matters here: "No local database" does not count, so an unconfigured server must give
    // 0. A configured one gives 1, the unavailable line itself, which leaves no room for a "ready"
    // line or a repeat.
    EXPECT_EQ(occurrences(server.process.output(), "Local database"), c.configured ? 1U : 0U);
}

// A host without a database name still counts as not configured. The last two rows fail
// differently: one reaches a running server that lacks the database, the other names a folder
// where no server listens.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalStoreOff,
    testing::Values(
        OffCase{"none", false, "", "",
                "No local database in the settings (PARAM03/PARAM04): the print journal and "
                "print queue are off.\n"},
        OffCase{"no_database_name", false, "/tmp", "",
                "No local database in the settings (PARAM03/PARAM04)"},
        OffCase{"missing_database", true, nullptr, "DZ_NO_SUCH_LOCAL_DATABASE",
                "Local database unavailable (connection to server on socket"},
        OffCase{"no_server", true, "/tmp/dz-no-local-server", "DBTIRVELLOC",
                "Local database unavailable ("}),
    [](const auto& row) { return row_name(row.index, row.param.name); });

TEST(LocalStoreStartup, LocalDatabaseCreatedLaterIsMigratedInTheBackground) {
    // The pid keeps parallel runs apart. The name is all lower case because PostgreSQL folds
    // unquoted names, and the SQL below does not quote it.
    const std::string name = "dz_local_later_" + std::to_string(::getpid());
    Started server(pg().socket_dir(), name);
    ASSERT_TRUE(server.listening) << server.process.transcript();
    EXPECT_EQ(sample(metrics(server.port), "dazavud_localdb_up"), "0");

    pg().exec_superuser("postgres", "create database " + name);
    std::string page;
    // Polls for up to 40 s and keeps the last page, so the checks after the loop read the very
    // page that first said "1".
    for (const auto until = std::chrono::steady_clock::now() + 40s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        page = metrics(server.port);
        if (sample(page, "dazavud_localdb_up") == "1") break;
    }
    EXPECT_EQ(sample(page, "dazavud_localdb_up"), "1") << server.process.transcript();
    EXPECT_EQ(sample(page, "dazavud_localdb_schema_version"), kKnown);
    EXPECT_EQ(server.get("/health/ready").status, 200);
    EXPECT_EQ(server.process.stop(), 0);
    // The count equals the version number only if each version from 1 up left one record.
    EXPECT_EQ(pg().value(name, "select count(*) from dazavud.schema_version", "postgres"), kKnown);
    // The text stops after the "1", leaving open what the message lists next.
    EXPECT_NE(server.process.output().find("Local database ready: schema dazavud at version " +
                                           kKnown + " (migrations applied now: 1"),
              std::string::npos)
        << server.process.output();
    pg().exec_superuser("postgres", "drop database " + name + " with (force)");
}

// Dropped while the server runs: the next use finds it gone (the print queue
// looks every second), says so, and the keeper migrates it again once it is back.
TEST(LocalStoreStartup, LocalDatabaseThatGoesAwayIsSaidAndMigratedAgainWhenBack) {
    const std::string name = "dz_local_away_" + std::to_string(::getpid());
    pg().exec_superuser("postgres", "create database " + name);
    Started server(pg().socket_dir(), name);
    ASSERT_TRUE(server.listening) << server.process.transcript();
    // Each call has its own 40 s and fetches a new page per try; an absent sample never equals the
    // value.
    const auto metric_reaches = [&](std::string_view value) {
        for (const auto until = std::chrono::steady_clock::now() + 40s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
            if (sample(metrics(server.port), "dazavud_localdb_up") == value) return true;
        }
        return false;
    };
    // The "1" must be seen before the drop; otherwise the "0" awaited later could be the state
    // from before the first migration.
    EXPECT_TRUE(metric_reaches("1"));
    // PostgreSQL refuses to drop a database with open sessions; force ends those the running
    // server may hold.
    pg().exec_superuser("postgres", "drop database " + name + " with (force)");
    EXPECT_TRUE(metric_reaches("0")) << server.process.transcript();
    EXPECT_EQ(server.get("/health/ready").status, 200);
    EXPECT_NE(server.process.output().find("Local database unavailable ("), std::string::npos)
        << server.process.output();
    pg().exec_superuser("postgres", "create database " + name);
    EXPECT_TRUE(metric_reaches("1")) << server.process.transcript();
    EXPECT_EQ(server.process.stop(), 0);
    // The recreated database began empty, so a full set of records proves that the migrations ran
    // a second time.
    EXPECT_EQ(pg().value(name, "select count(*) from dazavud.schema_version", "postgres"), kKnown);
    pg().exec_superuser("postgres", "drop database " + name + " with (force)");
}

// A role of the restaurant's own, not the superuser: the schema is its own,
// and each record names the instance that applied it. A second instance on
// the same database finds everything applied.
TEST(LocalStoreStartup, MigratesAsTheNamedUserAndEachMigrationOnce) {
    const std::string local = pg().blank_database();
    // Roles belong to the cluster, not to a database, so this one may exist already; "create role"
    // has no "if not exists", hence the block.
    pg().exec_superuser("postgres",
                        "do $$begin if not exists (select 1 from pg_roles where rolname = "
                        "'dz_local_owner') then create role dz_local_owner login; end if; end$$");
    // Creating a schema needs this right on the database, and the role that creates it becomes its
    // owner, which is checked below.
    pg().exec_superuser("postgres", "grant create on database " + local + " to dz_local_owner");

    std::string first_pid;
    // The first pass must report migrations; in the second the sentence ends right after the
    // version, so nothing was applied.
    for (const char* applied : {" (migrations applied now: 1", ".\n"}) {
        SCOPED_TRACE(applied);
        const auto port = free_port();
        ServerProcess process;
        // Started has no place for this: the variable must be set before the process starts.
        process.set_env("DAZAVUD_LOCALDB_USER", "dz_local_owner");
        IniValues values = cluster_settings(pg().fresh_database(), port);
        values.database_dbtirvel = local;
        ASSERT_TRUE(process.start_listening(values, port)) << process.transcript();
        const std::string page = metrics(port);
        EXPECT_EQ(sample(page, "dazavud_localdb_up"), "1") << page;
        EXPECT_EQ(sample(page, "dazavud_localdb_schema_version"), kKnown);
        EXPECT_EQ(process.stop(), 0);
        EXPECT_NE(process.output().find("Local database ready: schema dazavud at version " +
                                        kKnown + applied),
                  std::string::npos)
            << process.output();
        if (first_pid.empty()) first_pid = std::to_string(process.pid());
    }
    EXPECT_EQ(pg().value(local,
                         "select nspowner::regrole::text from pg_namespace"
                         " where nspname = 'dazavud'"),
              "dz_local_owner");
    // The colon stops a pid matching the tail of a longer one: ":123" is not found in ":9123".
    EXPECT_EQ(pg().value(local,
                         "select count(*) from dazavud.schema_version"
                         " where applied_by like '%:" +
                             first_pid + "'",
                         "postgres"),
              kKnown);
}

TEST(LocalStoreStartup, SchemaNewerThanTheExecutableStopsStartUp) {
    const std::string local = pg().blank_database();
    pg().use_store("postgres", local);
    // Migrated from the test process itself, so the executable meets a complete schema whose only
    // oddity is the record added next.
    data::local_store::migrate();
    const std::string newer = std::to_string(data::local_store::known_version() + 1);
    pg().exec_superuser(local,
                        "insert into dazavud.schema_version (version, name, applied_by)"
                        " values (" +
                            newer + ", 'from a newer dazavud', 'elsewhere')");

    const auto port = free_port();
    ServerProcess process;
    IniValues values = cluster_settings(pg().fresh_database(), port);
    values.database_dbtirvel = local;
    // Written and started separately, since this server is expected to exit and not to listen.
    process.write_settings(values);
    process.start();
    const auto status = process.wait_exit(20s);
    // No value means it was still running after 20 s, and the status below could not be read.
    ASSERT_TRUE(status) << process.transcript();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(process.errors().find("dazavud: start-up failed: ELocalStore: the local database's "
                                    "schema dazavud is at version " +
                                    newer + ", newer than this executable knows (" + kKnown + ")"),
              std::string::npos)
        << process.errors();
    EXPECT_EQ(process.output().find("DMVCFramework"), std::string::npos) << process.output();
}

}  // namespace
}  // namespace dz::test
