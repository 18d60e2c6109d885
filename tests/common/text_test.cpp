// Log and console values on one line: what is escaped, and what stays; the
// URL-safe Base64 of tokens.

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dz {
namespace {

using namespace std::string_literals;

struct OneLineCase {
    const char* name;
    std::string in;
    std::string out;
};

class OneLine : public ::testing::TestWithParam<OneLineCase> {};

TEST_P(OneLine, EscapesWhatCouldBreakALine) { EXPECT_EQ(one_line(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Text, OneLine,
    ::testing::Values(
        OneLineCase{"plain", "GET:/api/usuarios [127.0.0.1]", "GET:/api/usuarios [127.0.0.1]"},
        OneLineCase{"crlf", "/nope\r\n2027-01-01 info", "/nope\\r\\n2027-01-01 info"},
        OneLineCase{"tab_esc_nul_del", "a\tb\x1b[2J\0c\x7f"s, "a\\tb\\x1B[2J\\x00c\\x7F"},
        OneLineCase{"accents_kept", "Jo\xC3\xA3o", "Jo\xC3\xA3o"},
        OneLineCase{"c1_next_line",
                    "a\xC2\x85"
                    "b",
                    "a\\u0085b"},
        OneLineCase{"line_separator",
                    "a\xE2\x80\xA8"
                    "b",
                    "a\\u2028b"},
        OneLineCase{"malformed_utf8", "a\xFF\xC3", "a\\xFF\\xC3"},
        OneLineCase{"backslash_kept", "C:\\temp", "C:\\temp"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(IntegerArrayText, IsThePostgresArrayLiteral) {
    EXPECT_EQ(integer_array_text<std::int32_t>({}), "{}");
    const std::vector<std::int32_t> one{7};
    EXPECT_EQ(integer_array_text<std::int32_t>(one), "{7}");
    const std::vector<std::int64_t> many{1, -2, INT64_MAX};
    EXPECT_EQ(integer_array_text<std::int64_t>(many), "{1,-2,9223372036854775807}");
}

// RFC 4648's test vectors, in the URL alphabet and without padding, plus the
// two bytes that the standard alphabet writes as "+" and "/".
TEST(Base64Url, EncodesTheStandardVectorsInTheUrlAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF"s, "-_-_"},
        {"\0\0"s, "AAA"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64url(in), out) << in;
}

}  // namespace
}  // namespace dz
