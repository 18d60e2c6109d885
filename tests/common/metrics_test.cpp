// The counters' own arithmetic: which bucket a latency falls in, the text of
// a histogram, sums over the threads' stripes, and the slot of a SQLSTATE's
// class.

#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dz::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(MetricsHistogram, CountsEachLatencyInTheFirstBucketThatHoldsIt) {
    Histogram h;
    h.observe(microseconds(500));  // on the bound: le="0.0005" holds it
    h.observe(microseconds(501));  // next bucket
    h.observe(milliseconds(30));   // le="0.05"
    h.observe(seconds(11));        // only +Inf
    std::string text;
    h.write(text, "t_seconds", "route=\"A\"");
    for (const char* line : {
             "t_seconds_bucket{route=\"A\",le=\"0.0005\"} 1\n",
             "t_seconds_bucket{route=\"A\",le=\"0.001\"} 2\n",
             "t_seconds_bucket{route=\"A\",le=\"0.025\"} 2\n",
             "t_seconds_bucket{route=\"A\",le=\"0.05\"} 3\n",
             "t_seconds_bucket{route=\"A\",le=\"10\"} 3\n",
             "t_seconds_bucket{route=\"A\",le=\"+Inf\"} 4\n",
             "t_seconds_sum{route=\"A\"} 11.031001\n",
             "t_seconds_count{route=\"A\"} 4\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    }
}

// More threads than stripes, so some share one: every count lands once.
TEST(MetricsStripes, CountsFromManyThreadsSumExactly) {
    constexpr int kThreads = static_cast<int>(kStripes) * 2 + 3;
    constexpr std::uint64_t kEach = 20000;
    Counter counter;
    Counter other;
    Histogram h;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kEach; ++i) {
                add(counter);
                add(other, static_cast<std::uint64_t>(t));
                h.observe(i % 2 == 0 ? microseconds(100) : milliseconds(2));  // 0.0001 s, 0.002 s
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(read(counter), kEach * kThreads);
    EXPECT_EQ(read(other), kEach * (kThreads * (kThreads - 1) / 2));
    std::string text;
    h.write(text, "t_seconds", "");
    const auto n = std::to_string(kEach * kThreads);
    const auto half = std::to_string(kEach * kThreads / 2);
    for (const std::string& line : {
             "t_seconds_bucket{le=\"0.0005\"} " + half + "\n",
             "t_seconds_bucket{le=\"0.001\"} " + half + "\n",
             "t_seconds_bucket{le=\"0.0025\"} " + n + "\n",
             "t_seconds_bucket{le=\"+Inf\"} " + n + "\n",
             "t_seconds_sum " + std::to_string(kThreads * (kEach / 2) * 21 / 10000) + "\n",
             "t_seconds_count " + n + "\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    }
}

// A counter's cell goes back when it is destroyed: the next counter to take
// it must not start from the old counts, whichever thread added them.
TEST(MetricsStripes, ACounterMadeInAFreedCellStartsFromZero) {
    auto old = std::make_unique<Counter>();
    std::thread([&] { add(*old, 7); }).join();
    add(*old, 5);
    ASSERT_EQ(read(*old), 12U);
    old.reset();
    std::vector<std::unique_ptr<Counter>> fresh;
    fresh.reserve(8);
    for (int i = 0; i < 8; ++i) fresh.push_back(std::make_unique<Counter>());
    for (const auto& c : fresh) EXPECT_EQ(read(*c), 0U);
}

TEST(MetricsSqlState, ClassSlotsRoundTripAndOddStatesGoToUnknown) {
    struct Case {
        const char* sqlstate;
        const char* name;
    };
    for (const Case& c : {Case{"08006", "08"}, Case{"57014", "57"}, Case{"40P01", "40"},
                          Case{"P0001", "P0"}, Case{"0A000", "0A"}, Case{"", "unknown"},
                          Case{"0", "unknown"}, Case{"a1000", "unknown"}}) {
        SCOPED_TRACE(c.sqlstate);
        EXPECT_EQ(sqlstate_class_name(sqlstate_class_slot(c.sqlstate)), c.name);
    }
    EXPECT_NE(sqlstate_class_slot("08006"), sqlstate_class_slot("80006"));
}

}  // namespace
}  // namespace dz::metrics
