// The counters' own arithmetic: which bucket a latency falls in, the text of
// a histogram, and the slot of a SQLSTATE's class.

#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
