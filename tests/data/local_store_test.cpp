// The server's own database on the test cluster: each migration applied once
// and recorded, also when several runs start together; the keeper finds a
// schema that went away and makes it again.

#include "data/local_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/pg_cluster.hpp"

namespace dz::data {
namespace {

using namespace std::chrono_literals;

class LocalStore : public ::testing::Test {
  protected:
    void SetUp() override {
        local_ = pg().blank_database();
        pg().use_store("postgres", local_);
    }

    static test::PgCluster& pg() { return test::PgCluster::instance(); }
    // Our schema belongs to the local database's user, "postgres" here.
    std::string value(std::string_view sql) { return pg().value(local_, sql, "postgres"); }
    // Each recorded migration: its number, name and instance.
    std::string recorded() {
        return value(
            "select string_agg(version || ' ' || name || ' ' || applied_by, '; ' order by version)"
            " from dazavud.schema_version");
    }
    static std::string expected_records() {
        std::string text;
        for (const auto& m : local_store::migrations()) {
            if (!text.empty()) text += "; ";
            text += std::to_string(m.number) + " " + std::string(m.name) + " " +
                    local_store::instance();
        }
        return text;
    }
    static std::vector<int> all_numbers() {
        std::vector<int> numbers;
        for (const auto& m : local_store::migrations()) numbers.push_back(m.number);
        return numbers;
    }

    std::string local_;
};

TEST_F(LocalStore, EachMigrationIsAppliedOnceAndRecorded) {
    const auto first = local_store::migrate();
    EXPECT_EQ(first.version, local_store::known_version());
    EXPECT_EQ(first.applied, all_numbers());
    EXPECT_EQ(recorded(), expected_records());
    const std::string when =
        value("select string_agg(applied_at::text, ',') from dazavud.schema_version");

    const auto again = local_store::migrate();
    EXPECT_EQ(again.version, local_store::known_version());
    EXPECT_TRUE(again.applied.empty());
    EXPECT_EQ(value("select string_agg(applied_at::text, ',') from dazavud.schema_version"), when);

    // The journal takes a job tied to a store transaction.
    pg().exec_superuser(local_,
                        "insert into dazavud.print_job (kind, codmesa, state, instance, store_xact)"
                        " values ('cozinha', 3, 'pending', 'here', pg_current_xact_id())");
    EXPECT_EQ(value("select count(*) from dazavud.print_job where attempts = 0 and"
                    " pg_xact_status(store_xact) = 'committed'"),
              "1");
}

TEST_F(LocalStore, RunsStartedTogetherApplyEachMigrationOnce) {
    constexpr int kRuns = 8;
    std::latch start(kRuns);
    std::mutex mutex;
    std::vector<int> applied;
    std::vector<int> versions;
    std::vector<std::string> failures;
    std::vector<std::thread> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&] {
            start.arrive_and_wait();
            try {
                const auto run = local_store::migrate();
                const std::lock_guard lock(mutex);
                applied.insert(applied.end(), run.applied.begin(), run.applied.end());
                versions.push_back(run.version);
            } catch (const std::exception& e) {
                const std::lock_guard lock(mutex);
                failures.emplace_back(e.what());
            }
        });
    }
    for (auto& run : runs) run.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied, all_numbers());
    EXPECT_EQ(versions, std::vector<int>(kRuns, local_store::known_version()));
    EXPECT_EQ(recorded(), expected_records());
}

TEST_F(LocalStore, KeeperMakesAgainASchemaThatWentAway) {
    std::mutex mutex;
    std::vector<std::string> lines;
    const auto said = [&](std::string_view text) {
        const std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) == 0; });
    };
    local_store::Keeper keeper([&](local_store::Severity, const std::string& line) {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    ASSERT_TRUE(local_store::ready()) << lines.front();
    EXPECT_EQ(local_store::schema_version(), local_store::known_version());
    const auto insert = [](Transaction& tx) {
        return tx
            .exec(
                "insert into dazavud.print_job (kind, outcome, instance)"
                " values ('cozinha', 'confirmed', :instance) returning id",
                Params().set(":instance", local_store::instance()))
            .as_int(0, 0);
    };
    EXPECT_EQ(local_store::transaction(insert), 1);
    EXPECT_EQ(local_store::read("select count(*) from dazavud.print_job").as_int(0, 0), 1);

    pg().exec_superuser(local_, "drop schema dazavud cascade");
    EXPECT_THROW(local_store::transaction(insert), StoreError);
    EXPECT_FALSE(local_store::ready());
    EXPECT_THROW(local_store::read("select 1"), StoreError);  // refused, not tried
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !local_store::ready() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(local_store::ready());
    EXPECT_TRUE(said("Local database unavailable (relation \"dazavud.print_job\" does not exist)"));
    EXPECT_TRUE(said("Local database ready: schema dazavud at version " +
                     std::to_string(local_store::known_version()) + " (migrations applied now: 1"));
    EXPECT_EQ(local_store::transaction(insert), 1);  // a journal of its own again
}

}  // namespace
}  // namespace dz::data
