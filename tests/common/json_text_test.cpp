#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
    testing::Values(GeneralCase{0, "0"}, GeneralCase{-0.0, "0"}, GeneralCase{7, "7"},
                    GeneralCase{12.5, "12.5"}, GeneralCase{2.000, "2"}, GeneralCase{-0.5, "-0.5"},
                    GeneralCase{0.25, "0.25"}, GeneralCase{0.1, "0.1"},
                    GeneralCase{0.00001, "0.00001"}, GeneralCase{0.000001, "1E-6"},
                    GeneralCase{0.0000015, "1.5E-6"}, GeneralCase{123456789012345.0, "123456789012345"},
                    GeneralCase{1234567890123456.0, "1.23456789012346E15"},
                    GeneralCase{1e20, "1E20"}, GeneralCase{1.0 / 3.0, "0.333333333333333"},
                    GeneralCase{2.0 / 3.0, "0.666666666666667"}, GeneralCase{99999.999999999999, "100000"},
                    GeneralCase{1234.5678, "1234.5678"}, GeneralCase{-1e-7, "-1E-7"}));

TEST(JsonNumber, NonFiniteValuesBecomeNull) {
    std::string out;
    dz::json::append_number(out, std::numeric_limits<double>::quiet_NaN());
    out += ',';
    dz::json::append_number(out, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(out, "null,null");
}

TEST(JsonStrings, ListAndObjectEscapingDiffer) {
    const std::string input = "a\"b\\c/d\b\f\n\r\t\x01\x1f\xC3\xA7";
    std::string list;
    dz::json::append_list_string(list, input);
    EXPECT_EQ(list, "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\x01\x1f\xC3\xA7\"");
    std::string object;
    dz::json::append_object_string(object, input);
    EXPECT_EQ(object, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA7\"");
}

TEST(ObjectWriter, WritesCompactNestedMembersInOrder) {
    dz::json::ObjectWriter w;
    w.begin_object()
        .key("classname").string("EMVCException")
        .key("apperrorcode").integer(0)
        .key("items").begin_array().end_array()
        .key("v").number(12.5)
        .key("ok").boolean(true)
        .key("list").begin_array().integer(1).begin_object().end_object().null().end_array()
        .key("data").null()
        .end_object();
    EXPECT_EQ(w.text(),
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
        {"Jo\xC3\xA3o", "\"Jo\xC3\xA3o\""},                     // well-formed 2 bytes
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},                   // 3 bytes
        {"\xF0\x9F\x8D\x95", "\"\xF0\x9F\x8D\x95\""},           // 4 bytes
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                 // invalid lead byte
        {"\xC3", "\"\xEF\xBF\xBD\""},                           // truncated at the end
        {"\xC3(", "\"\xEF\xBF\xBD(\""},                         // bad continuation
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},           // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
    };
    for (const auto& c : cases) {
        std::string out;
        dz::json::append_object_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
