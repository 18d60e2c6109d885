// Numeric settings read from the environment: what counts as a number, and
// what falls back to the caller's default.

#include "common/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace dz {
namespace {

TEST(EnvNumber, ReadsPlainDigitsInsideTheBounds) {
    constexpr const char* kName = "DAZAVUD_TEST_ENV_NUMBER";
    struct Case {
        const char* text;  // nullptr: unset
        std::optional<std::size_t> value;
    };
    const Case cases[] = {
        {"8", 8},
        {"007", 7},
        {"100", 100},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},    // below the minimum
        {"101", std::nullopt},  // above the maximum
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5s", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999999", std::nullopt},  // beyond size_t
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
        const test::ScopedEnv env(kName, c.text);
        EXPECT_EQ(env_number(kName, 1, 100), c.value);
    }
    const test::ScopedEnv big(kName, "18446744073709551615");
    EXPECT_EQ(env_number(kName), std::optional<std::size_t>(18446744073709551615ULL));
}

}  // namespace
}  // namespace dz
