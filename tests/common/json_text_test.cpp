#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "support/param_name.hpp"

namespace {

struct GeneralCase {
    double value;
    const char* text;
};

class GeneralFormat : public testing::TestWithParam<GeneralCase> {};

TEST_P(GeneralFormat, WritesFifteenSignificantDigits) {
    EXPECT_EQ(dz::json::general(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, GeneralFormat,
    testing::Values(
        GeneralCase{0, "0"}, GeneralCase{-0.0, "0"}, GeneralCase{7, "7"}, GeneralCase{12.5, "12.5"},
        GeneralCase{2.000, "2"}, GeneralCase{-0.5, "-0.5"}, GeneralCase{0.25, "0.25"},
        GeneralCase{0.1, "0.1"}, GeneralCase{0.00001, "0.00001"}, GeneralCase{0.000001, "1E-6"},
        GeneralCase{0.0000015, "1.5E-6"}, GeneralCase{123456789012345.0, "123456789012345"},
        GeneralCase{1234567890123456.0, "1.23456789012346E15"}, GeneralCase{1e20, "1E20"},
        GeneralCase{1.0 / 3.0, "0.333333333333333"}, GeneralCase{2.0 / 3.0, "0.666666666666667"},
        GeneralCase{99999.999999999999, "100000"}, GeneralCase{1234.5678, "1234.5678"},
        GeneralCase{-1e-7, "-1E-7"}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

TEST(JsonNumber, NonFiniteValuesBecomeNull) {
    std::string out;
    dz::json::append_number(out, std::numeric_limits<double>::quiet_NaN());
    out += ',';
    dz::json::append_number(out, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(out, "null,null");
}

// The short way for decimals must write what the trip through a double writes.
std::string through_double(std::string_view text) {
    double value = std::numeric_limits<double>::quiet_NaN();
    std::from_chars(text.data(), text.data() + text.size(), value);
    std::string out;
    dz::json::append_number(out, value);
    return out;
}

std::string decimal(std::string_view text) {
    std::string out;
    dz::json::append_decimal(out, text);
    return out;
}

TEST(JsonDecimal, WritesWhatTheNearestDoubleWrites) {
    for (const char* text : {"0",
                             "-0",
                             "0.00",
                             "-0.000",
                             "7",
                             "12.50",
                             "-12.50",
                             "2.000",
                             "0.1",
                             "0.25",
                             "0.00001",
                             "0.000010",
                             "0.000001",
                             "-0.0000015",
                             "123456789012345",
                             "123456789012345.0",
                             "1234567890123456",
                             "12345678901234.5",
                             "1234567890123.456",
                             "100000000000000000000",
                             "0.333333333333333",
                             "0.3333333333333333",
                             "99999.999999999999",
                             "1234.5678",
                             "-1234.5678",
                             "0.000123456789012345",
                             "0.0001234567890123456",
                             "NaN",
                             "Infinity",
                             "-Infinity",
                             "10",
                             "1000",
                             "-100.00",
                             "5.",
                             "007"}) {
        EXPECT_EQ(decimal(text), through_double(text)) << text;
    }
    // Random decimals of every length and scale around the limits.
    std::mt19937_64 random(20261215);
    for (int i = 0; i < 20000; ++i) {
        std::string text = random() % 2 ? "-" : "";
        const int whole = static_cast<int>(random() % 19);
        const int fraction = static_cast<int>(random() % 19);
        text += whole == 0 ? "0" : std::to_string(1 + random() % 9);
        for (int d = 1; d < whole; ++d) text += static_cast<char>('0' + random() % 10);
        if (fraction > 0) {
            text += '.';
            const int zeros = static_cast<int>(random() % 8);
            for (int d = 0; d < fraction; ++d)
                text += static_cast<char>(d < zeros ? '0' : '0' + random() % 10);
        }
        ASSERT_EQ(decimal(text), through_double(text)) << text;
    }
}

TEST(JsonStrings, ListAndObjectEscapingDiffer) {
    const std::string input = "a\"b\\c/d\b\f\n\r\t\x01\x1f\xC3\xA7";
    std::string list;
    dz::json::append_list_string(list, input);
    EXPECT_EQ(list, "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\x01\x1f\xC3\xA7\"");
    list.clear();
    dz::json::append_list_string(list, "/plain run/");
    EXPECT_EQ(list, "\"\\/plain run\\/\"");
    std::string object;
    dz::json::append_object_string(object, input);
    EXPECT_EQ(object, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA7\"");
}

// One byte at every position of texts of 0 to 40 bytes, in a run of UTF-8 and
// ASCII filler, so that it falls at the start, middle and end of any block a
// scan may read at once. Bytes next to the escaped ones, and bytes that differ
// from them only in the top bit, are copied unchanged.
TEST(JsonStrings, ListEscapesAtEveryPosition) {
    const std::pair<char, std::string_view> cases[] = {
        {'"', "\\\""},    {'\\', "\\\\"},   {'/', "\\/"},     {'\b', "\\b"},     {'\f', "\\f"},
        {'\n', "\\n"},    {'\r', "\\r"},    {'\t', "\\t"},    {'\0', {"\0", 1}}, {'\x01', "\x01"},
        {'\x07', "\x07"}, {'\x0b', "\x0b"}, {'\x0e', "\x0e"}, {'\x1f', "\x1f"},  {' ', " "},
        {'!', "!"},       {'#', "#"},       {'.', "."},       {'0', "0"},        {'[', "["},
        {']', "]"},       {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\x88', "\x88"},  {'\x8a', "\x8a"},
        {'\xa2', "\xa2"}, {'\xaf', "\xaf"}, {'\xdc', "\xdc"}, {'\xff', "\xff"},
    };
    const std::string_view filler = "Pre\xC3\xA7o \xE2\x82\xAC 28,90 X-BURGUER ESPECIAL DA CASA";
    for (std::size_t size = 1; size <= 40; ++size) {
        const std::string base(filler.substr(0, size));
        for (std::size_t at = 0; at < size; ++at) {
            for (const auto& [byte, escaped] : cases) {
                std::string text = base;
                text[at] = byte;
                const std::string expected =
                    "x\"" + base.substr(0, at) + std::string(escaped) + base.substr(at + 1) + "\"";
                std::string out = "x";
                dz::json::append_list_string(out, text);
                ASSERT_EQ(out, expected) << "size " << size << " at " << at << " byte "
                                         << static_cast<int>(static_cast<unsigned char>(byte));
            }
        }
    }
    for (std::size_t size = 0; size <= 40; ++size) {  // nothing but escapes
        std::string out;
        dz::json::append_list_string(out, std::string(size, '/'));
        std::string expected = "\"";
        for (std::size_t i = 0; i < size; ++i) expected += "\\/";
        EXPECT_EQ(out, expected + "\"") << size;
    }
}

TEST(ObjectWriter, WritesCompactNestedMembersInOrder) {
    dz::json::ObjectWriter w;
    w.begin_object()
        .key("classname")
        .string("EMVCException")
        .key("apperrorcode")
        .integer(0)
        .key("items")
        .begin_array()
        .end_array()
        .key("v")
        .number(12.5)
        .key("ok")
        .boolean(true)
        .key("list")
        .begin_array()
        .integer(1)
        .begin_object()
        .end_object()
        .null()
        .end_array()
        .key("data")
        .null()
        .end_object();
    EXPECT_EQ(
        w.text(),
        R"({"classname":"EMVCException","apperrorcode":0,"items":[],"v":12.5,"ok":true,"list":[1,{},null],"data":null})");
}

}  // namespace

namespace {

// Request text can carry bytes that are not UTF-8; the object writer must still
// produce text a JSON reader accepts, keeping every well-formed character.
TEST(JsonStrings, ObjectWriterReplacesMalformedUtf8) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Jo\xC3\xA3o", "\"Jo\xC3\xA3o\""},            // well-formed 2 bytes
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},          // 3 bytes
        {"\xF0\x9F\x8D\x95", "\"\xF0\x9F\x8D\x95\""},  // 4 bytes
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},                                                       // invalid lead byte
        {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated at the end
        {"\xC3(", "\"\xEF\xBF\xBD(\""},                                // bad continuation
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
    };
    for (const auto& c : cases) {
        std::string out;
        dz::json::append_object_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
