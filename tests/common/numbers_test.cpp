// The one integer grammar every layer reads, one text per row.

#include "common/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace {

// One text with the verdict of each reader. Grammar and range are separate: "2147483648" follows
// the grammar and fits 64 bits, yet is refused as a 32-bit value.
struct IntegerCase {
    const char* name;
    const char* text;
    bool grammar;                       // follows the grammar, whatever its size
    std::optional<std::int32_t> int32;  // nullopt: refused as a 32-bit value
    std::optional<std::int64_t> int64;
};

class IntegerGrammar : public testing::TestWithParam<IntegerCase> {};

// Runs one text through the grammar check, both optional-returning readers and the throwing
// `parse_int32`, which has to agree with `to_int32` on what is accepted.
TEST_P(IntegerGrammar, AcceptsOptionalSignThenDigitsOnly) {
    const IntegerCase& c = GetParam();
    EXPECT_EQ(dz::is_integer_text(c.text), c.grammar);
    EXPECT_EQ(dz::to_int32(c.text), c.int32);
    EXPECT_EQ(dz::to_int64(c.text), c.int64);
    if (c.int32) {
        EXPECT_EQ(dz::parse_int32(c.text), *c.int32);
    } else {
        // The message is compared whole, with the text quoted as given. A number that is merely
        // too large gets the same wording as one that breaks the grammar, and an exception of
        // another type escapes the catch and fails the test.
        try {
            (void)dz::parse_int32(c.text);
            ADD_FAILURE() << "'" << c.text << "' converted";
        } catch (const dz::ConvertError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(c.text) + "' is not a valid integer value");
        }
    }
}

// Converts to an empty optional of either width, so one name serves both result columns.
constexpr std::nullopt_t kNo = std::nullopt;

// The limits are tried on both sides of each width. Leading zeros must not count towards the size:
// "-09223372036854775808" is still the 64-bit minimum, whose magnitude is one more than the
// maximum, so reading it as a positive number first would overflow. The last two rows are Unicode
// digits outside ASCII, given as UTF-8 bytes, and are refused like letters. The row names become
// gtest names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerGrammar,
    testing::Values(IntegerCase{"Zero", "0", true, 0, 0}, IntegerCase{"Plain", "12", true, 12, 12},
                    IntegerCase{"Plus", "+7", true, 7, 7}, IntegerCase{"Minus", "-7", true, -7, -7},
                    IntegerCase{"MinusZero", "-0", true, 0, 0},
                    IntegerCase{"LeadingZeros", "0000000000007", true, 7, 7},
                    IntegerCase{"Int32Max", "2147483647", true, 2147483647, 2147483647},
                    IntegerCase{"Int32Min", "-2147483648", true, INT32_MIN, INT32_MIN},
                    IntegerCase{"AboveInt32", "2147483648", true, kNo, 2147483648},
                    IntegerCase{"BelowInt32", "-2147483649", true, kNo, -2147483649},
                    IntegerCase{"Int64Max", "9223372036854775807", true, kNo, INT64_MAX},
                    IntegerCase{"Int64MinLeadingZero", "-09223372036854775808", true, kNo,
                                INT64_MIN},
                    IntegerCase{"AboveInt64", "9223372036854775808", true, kNo, kNo},
                    IntegerCase{"Empty", "", false, kNo, kNo},
                    IntegerCase{"SignOnly", "+", false, kNo, kNo},
                    IntegerCase{"MinusOnly", "-", false, kNo, kNo},
                    IntegerCase{"PlusMinus", "+-5", false, kNo, kNo},
                    IntegerCase{"MinusPlus", "-+5", false, kNo, kNo},
                    IntegerCase{"TwoMinus", "--5", false, kNo, kNo},
                    IntegerCase{"LeadingBlank", " 5", false, kNo, kNo},
                    IntegerCase{"TrailingBlank", "5 ", false, kNo, kNo},
                    IntegerCase{"LeadingTab", "\t5", false, kNo, kNo},
                    IntegerCase{"TrailingNewLine", "5\n", false, kNo, kNo},
                    IntegerCase{"BlankAfterSign", "- 5", false, kNo, kNo},
                    IntegerCase{"Fraction", "1.0", false, kNo, kNo},
                    IntegerCase{"Exponent", "1e3", false, kNo, kNo},
                    IntegerCase{"Hexadecimal", "0x10", false, kNo, kNo},
                    IntegerCase{"TrailingLetter", "5a", false, kNo, kNo},
                    IntegerCase{"GroupSeparator", "1.000", false, kNo, kNo},
                    IntegerCase{"ArabicIndicDigit", "\xD9\xA3", false, kNo, kNo},
                    IntegerCase{"FullwidthDigit", "\xEF\xBC\x95", false, kNo, kNo}),
    [](const testing::TestParamInfo<IntegerCase>& row) { return std::string(row.param.name); });

}  // namespace
