// The Date header's text: IMF-fixdate in English names whatever the locale,
// and the current second's, on every thread, across the change of second
// (each thread keeps the text of the second it last formatted).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "web/http_types.hpp"

namespace dz::web {
namespace {

std::string imf_fixdate(std::time_t at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    std::array<char, 64> text{};
    // The program's locale is "C" here: strftime's names are the English ones.
    const auto n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return {text.data(), n};
}

TEST(HttpDate, IsTheCurrentSecondOnEveryThreadAcrossTheChangeOfSecond) {
    const std::time_t start = std::time(nullptr);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([start] {
            // Until the second has changed twice: each thread's text must follow.
            while (std::time(nullptr) < start + 2) {
                const std::time_t before = std::time(nullptr);
                const std::string date = http_date_now();
                const std::time_t after = std::time(nullptr);
                ASSERT_EQ(date.size(), 29U) << date;
                if (date != imf_fixdate(before)) {
                    ASSERT_EQ(date, imf_fixdate(after)) << "before: " << imf_fixdate(before);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace dz::web
