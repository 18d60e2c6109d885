// The server log under many threads: every entry whole on its own line, each
// thread's in the order it logged them, an entry logged in answer to another
// after it, and what was logged in the file at a normal exit and, for an
// error, at a crash right after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "web/ServerLog.hpp"

namespace dz::web::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string entry_text(const std::string& marker, int thread, int n) {
    // Lengths vary so records fall across the end of a thread's buffer; every
    // 400th is longer than any buffer holds inline.
    const std::size_t length = n % 400 == 399 ? 9000 : static_cast<std::size_t>(n * 37 % 150);
    return marker + " w" + std::to_string(thread) + " n" + std::to_string(n) + " " +
           std::string(length, static_cast<char>('a' + thread % 26));
}

// Entries of `threads` threads found in `text`: each line that carries the
// marker must be one whole entry of its thread, in that thread's order; an
// entry may be missing only where the log counted it dropped.
void expect_every_entry(const std::string& text, const std::string& marker,
                        const std::vector<long>& thread_ids, int entries) {
    // The regular expressions see only a line's head: libstdc++'s matcher
    // recurses once per character, which a 9,000-character entry overflows.
    const std::regex head(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] info \[dmvcframework\] $)");
    const std::regex dropped(
        R"(^.* \[(\d+)\] warning \[dmvcframework\] (\d+) log entries dropped)");
    const std::regex numbers(R"(^ w(\d+) n(\d+) )");
    std::map<long, int> thread_of;
    for (std::size_t t = 0; t < thread_ids.size(); ++t)
        thread_of[thread_ids[t]] = static_cast<int>(t);
    std::vector<int> found(thread_ids.size(), 0);
    std::vector<int> next(thread_ids.size(), 0);
    std::vector<long> lost(thread_ids.size(), 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find("log entries dropped") != std::string::npos && line.size() < 200 &&
            std::regex_search(line, m, dropped)) {
            if (const auto at = thread_of.find(std::stol(m[1])); at != thread_of.end()) {
                lost[static_cast<std::size_t>(at->second)] += std::stol(m[2]);
            }
            continue;
        }
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const std::string before = line.substr(0, at);
        ASSERT_TRUE(std::regex_match(before, m, head)) << "not one whole entry: " << before;
        const long writer = std::stol(m[1]);
        const std::string after = line.substr(at + marker.size(), 32);
        ASSERT_TRUE(std::regex_search(after, m, numbers))
            << "not one whole entry: " << line.substr(0, 120);
        const int t = std::stoi(m[1]);
        const int n = std::stoi(m[2]);
        ASSERT_LT(t, static_cast<int>(thread_ids.size()));
        const auto ut = static_cast<std::size_t>(t);
        EXPECT_EQ(writer, thread_ids[ut]) << line.substr(0, 120);
        ASSERT_GE(n, next[ut]) << "thread " << t << " out of order: " << line.substr(0, 120);
        EXPECT_EQ(line.substr(line.find(marker)), entry_text(marker, t, n));
        next[ut] = n + 1;
        ++found[ut];
    }
    for (std::size_t t = 0; t < thread_ids.size(); ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_GT(found[t], 0);
        EXPECT_EQ(found[t] + lost[t], entries);
    }
}

// Logs `entries` entries from each of `threads` threads at once; their ids,
// handed to `started` too before the first entry.
std::vector<long> log_from_threads(
    const std::string& marker, int threads, int entries,
    const std::function<void(const std::vector<long>&)>& started = [](const auto&) {}) {
    std::vector<long> ids(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ids[static_cast<std::size_t>(t)] = static_cast<long>(::gettid());
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < entries; ++n) log::info(entry_text(marker, t, n));
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    started(ids);
    go.store(true);
    for (auto& w : workers) w.join();
    return ids;
}

constexpr int kThreads = 12;
constexpr int kEntries = 2000;

TEST(ServerLog, ManyThreadsEntriesAreWholeInTheirOrderAndInTheFileAfterAFlush) {
    const std::string dir = test_log_dir();
    const std::string marker = "many-" + std::to_string(getpid());
    const auto ids = log_from_threads(marker, kThreads, kEntries);
    log::flush();
    expect_every_entry(read_file(std::filesystem::path(dir) / "dazavud.log"), marker, ids,
                       kEntries);
}

// Two threads taking turns: each entry is logged once the other thread's
// previous one was, so the file must alternate, whichever thread's entries
// the writer happens to look at first.
TEST(ServerLog, AnEntryLoggedAfterAnotherThreadsEntryComesAfterIt) {
    const std::string dir = test_log_dir();
    const std::string marker = "turns-" + std::to_string(getpid());
    constexpr int kTurns = 20000;
    std::atomic<int> turn{0};
    const auto play = [&](int me) {
        for (int i = me; i < kTurns; i += 2) {
            while (turn.load() != i) std::this_thread::yield();
            log::info(marker + " " + std::to_string(i));
            turn.store(i + 1);
        }
    };
    std::thread first(play, 0);
    std::thread second(play, 1);
    first.join();
    second.join();
    log::flush();
    const std::string text = read_file(std::filesystem::path(dir) / "dazavud.log");
    std::istringstream lines(text);
    int expected = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(marker + " ");
        if (at == std::string::npos) continue;
        ASSERT_EQ(line.substr(at + marker.size() + 1), std::to_string(expected)) << line;
        ++expected;
    }
    EXPECT_EQ(expected, kTurns);
}

// A folder for a child process's log: made by the test, inherited by the
// child (which runs the test again up to its statement).
std::filesystem::path child_log_dir(const char* variable) {
    const std::string fresh = (std::filesystem::temp_directory_path() /
                               ("dazavud-log-child-" + std::to_string(getpid()) + "-" + variable))
                                  .string();
    setenv(variable, fresh.c_str(), 0);
    std::filesystem::path dir = std::getenv(variable);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(ServerLogExit, WhatThreadsLoggedIsInTheFileWhenTheProgramEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = child_log_dir("DZ_TEST_LOG_AT_EXIT");
    const std::string marker = "exit-" + dir.filename().string();
    const std::string ids_file = (dir / "ids").string();
    EXPECT_EXIT(
        {
            setenv("DAZAVUD_LOG_DIR", dir.c_str(), 1);
            log_from_threads(marker, kThreads, kEntries, [&](const std::vector<long>& ids) {
                std::ofstream out(ids_file);
                for (const long id : ids) out << id << "\n";
            });
            std::exit(0);  // no flush: the file is written out at exit
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<long> ids;
    std::istringstream id_lines(read_file(ids_file));
    for (long id = 0; id_lines >> id;) ids.push_back(id);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
    expect_every_entry(read_file(dir / "dazavud.log"), marker, ids, kEntries);
}

TEST(ServerLogExit, AnErrorIsInTheFileWithWhatItsThreadLoggedBeforeWhenTheProcessDiesRightAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = child_log_dir("DZ_TEST_LOG_AT_CRASH");
    const std::string marker = "crash-" + dir.filename().string();
    EXPECT_EXIT(
        {
            setenv("DAZAVUD_LOG_DIR", dir.c_str(), 1);
            std::thread([&] {
                for (int n = 0; n < 100; ++n) log::info(marker + " before " + std::to_string(n));
                log::error(marker + " the error");
                ::_exit(3);  // no exit handlers, no flush: as a crash ends it
            }).join();
        },
        ::testing::ExitedWithCode(3), "");
    const std::string text = read_file(dir / "dazavud.log");
    EXPECT_NE(text.find("] error [dmvcframework] " + marker + " the error\n"), std::string::npos)
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    EXPECT_NE(text.find("] info [dmvcframework] " + marker + " before 99\n"), std::string::npos);
    EXPECT_LT(text.find(marker + " before 99\n"), text.find(marker + " the error\n"));
}

}  // namespace
}  // namespace dz::web::testing
