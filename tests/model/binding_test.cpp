/*
 * Checks how a request body and its content type become a record, and which message a refused body
 * gives. Most cases are table rows: each is bound, written back as JSON and compared with a
 * fragment of that JSON or with a whole error message. The tables go from content type through
 * document shape to the rules of each field type. The tests at the end bind directly and look
 * mostly at the stored values, where exactness or whole records matter. No case depends on
 * another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "model/body_binding.hpp"

namespace {

using namespace dz::model;

// bind_body takes the record type as a template argument, so a table row needs this value to
// choose one at run time.
enum class Rec { item, adicional, preferencia };

// Binds and writes the record back, so a case can state what it bound as a
// fragment of the record's JSON; failures come back as their message.
std::string bind_and_write(Rec rec, std::string_view content_type, std::string_view body) {
    // Only dz::Error becomes text; another exception leaves the function and fails the test.
    try {
        switch (rec) {
            case Rec::item:
                return to_json(bind_body<TMesasItens>(content_type, body));
            case Rec::adicional:
                return to_json(bind_body<TAdicionais>(content_type, body));
            case Rec::preferencia:
                return to_json(bind_body<TPreferencias>(content_type, body));
        }
    } catch (const dz::Error& e) {
        // A refused body is answered with 500, not a 4xx status, whatever the reason. EXPECT is
        // used because ASSERT needs a function returning void.
        EXPECT_EQ(e.status(), 500);
        return std::string("error: ") + e.what();
    }
    // Reached only if rec holds none of the enumerators. The switch has no default, so a compiler
    // can warn when a new one lacks its case.
    return {};
}

struct BindCase {
    const char* name;
    const char* content_type;
    // A std::string and not a pointer, so that a row can build its body from parts, as TooDeep
    // does.
    std::string body;
    // The closing comma or brace in a fragment matters: "codmesa":12, does not match a bound 123,
    // while the same text without the comma would.
    std::string expected;  // a fragment of the bound record's JSON, or "error: <message>"
    // Last and with a default, so only rows for the other two records name it.
    Rec rec = Rec::item;
};

// The plain tests below use this suite name too. They do not clash, because instantiated cases
// carry their table's name in front, as in ContentTypes/BodyBinding.
class BodyBinding : public testing::TestWithParam<BindCase> {};

TEST_P(BodyBinding, BindsOrRefuses) {
    const BindCase& c = GetParam();
    const std::string got = bind_and_write(c.rec, c.content_type, c.body);
    // Errors are compared whole and records by fragment. A body refused unexpectedly fails in the
    // second branch, since its "error: " text lacks the fragment, and the message is then printed.
    if (c.expected.starts_with("error: "))
        EXPECT_EQ(got, c.expected);
    else
        EXPECT_NE(got.find(c.expected), std::string::npos) << got;
}

const std::string kTypecast = "error: Invalid class typecast for property ";
// Starts with the quote that closes the refused value, so a row puts the value directly before it.
const std::string kHint =
    "\". Hint: DateTime parameters must be formatted in ISO8601 (e.g. 2010-10-12T10:12:23)";
// Names no charset, so the rows using it also rely on UTF-8 being the default.
const char* const kJson = "application/json";

// Names must be unique within one table only, which is why "Null" and "Number" can recur in
// several.
std::string CaseName(const testing::TestParamInfo<BindCase>& info) { return info.param.name; }

// Parameters may come in any order, and a missing media type counts as JSON. The refusals show the
// normalised header: the charset in lower case, utf-8 filled in where none was given, though not
// for image/png. Other charsets are converted to UTF-8: byte E9 in ISO-8859-1 becomes C3 A9, byte
// 80 in windows-1252 becomes E2 82 AC. The blank after \x80 also ends the escape, which would
// otherwise take in the 5.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, BodyBinding,
    testing::Values(
        BindCase{"NoHeaderIsJsonInUtf8", "", R"({"codmesa":12})", R"("codmesa":12,)"},
        BindCase{"CharsetWithBlank", "application/json; charset=UTF-8", R"({"codmesa":12})",
                 R"("codmesa":12,)"},
        BindCase{"Utf8Alias", "application/json;charset=utf8", R"({"codmesa":12})",
                 R"("codmesa":12,)"},
        BindCase{"QuotedCharset", "application/json; charset=\"utf-8\"", R"({"codmesa":12})",
                 R"("codmesa":12,)"},
        BindCase{"EmptyMediaType", "; charset=utf-8", R"({"codmesa":12})", R"("codmesa":12,)"},
        BindCase{"CharsetFirst", "charset=utf-8;application/json", R"({"codmesa":12})",
                 R"("codmesa":12,)"},
        BindCase{"MediaTypeCaseMatters", "Application/JSON", R"({"codmesa":12})",
                 "error: Body ContentType \"application/json;charset=utf-8\" not supported"},
        BindCase{"TextPlain", "text/plain", R"({"codmesa":12})",
                 "error: Body ContentType \"text/plain;charset=utf-8\" not supported"},
        BindCase{"TextHtml", "text/html", R"({"codmesa":12})", "error: Not Implemented"},
        BindCase{"OtherTopLevelType", "image/png", "x",
                 "error: Body ContentType \"image/png\" not supported"},
        BindCase{"CharsetShownLowerCase", "application/xml; charset=ISO-8859-1", "x",
                 "error: Body ContentType \"application/xml;charset=iso-8859-1\" not supported"},
        BindCase{
            "ExtraParameter", "application/json;foo=bar", "{}",
            "error: Body ContentType \"application/json;foo=bar;charset=utf-8\" not supported"},
        BindCase{"UnknownCharset", "application/json; charset=koi8-r", "{}",
                 "error: Charset \"koi8-r\" not supported"},
        BindCase{"Latin1", "application/json; charset=ISO-8859-1", "{\"nompro\":\"Caf\xE9\"}",
                 "\"nompro\":\"Caf\xC3\xA9\""},
        BindCase{"Windows1252", "application/json; charset=windows-1252", "{\"nompro\":\"\x80 5\"}",
                 "\"nompro\":\"\xE2\x82\xAC 5\""},
        BindCase{"AsciiRefusesHighBytes", "application/json; charset=us-ascii",
                 "{\"nompro\":\"\xE9\"}", "error: Body is not valid for charset \"us-ascii\""},
        BindCase{"Utf8ByteOrderMark", kJson, "\xEF\xBB\xBF{\"codmesa\":3}", R"("codmesa":3,)"}),
    CaseName);

// A scalar or array is valid JSON and so is refused by its type, not as a syntax error. In
// InvalidUtf8, C3 needs a following byte from 80 to BF, and 28 is not one. TooDeep nests 40 arrays
// in an object under a key no record has: unknown members are ignored but still parsed, so the
// depth limit applies to them.
INSTANTIATE_TEST_SUITE_P(
    Documents, BodyBinding,
    testing::Values(
        BindCase{"EmptyBody", kJson, "", "error: Invalid body"},
        BindCase{"Truncated", kJson, R"({"codmesa":)", "error: incomplete JSON"},
        BindCase{"Garbage", kJson, "codmesa=12", "error: syntax error"},
        BindCase{"TrailingText", kJson, "{} {}", "error: extra data"},
        BindCase{"InvalidUtf8", kJson, "{\"nompro\":\"\xC3\x28\"}", "error: syntax error"},
        BindCase{"TooDeep", kJson, R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
                 "error: too deep"},
        BindCase{"Array", kJson, "[1,2]", "error: Invalid JSON. Expected Object got Array"},
        BindCase{"String", kJson, R"("codmesa")",
                 "error: Invalid JSON. Expected Object got String"},
        BindCase{"Number", kJson, "12", "error: Invalid JSON. Expected Object got Integer"},
        BindCase{"Null", kJson, "null", "error: Invalid JSON. Expected Object got Null"},
        BindCase{"EmptyObjectKeepsDefaults", kJson, "{}", R"({"idlan":0,"codmesa":0,"codgru":"",)"},
        BindCase{"KeyCaseMatters", kJson, R"({"CodMesa":12})", R"("codmesa":0,)"},
        BindCase{"UnknownKeysIgnored", kJson, R"({"nada":[1,{"a":2}],"codmesa":3})",
                 R"("codmesa":3,)"},
        BindCase{"LastDuplicateWins", kJson, R"({"codmesa":1,"codmesa":2})", R"("codmesa":2,)"}),
    CaseName);

// The limits are those of a signed 32-bit number. The message names the width the value needed:
// 2147483648 is one too many and shows as Int64, 18446744073709551615 exceeds signed 64 bits and
// shows as UInt64. 12.0 and 1e2 are refused although whole, because their notation makes them
// floats. Digits in a string are accepted within the same limits. Null or an object leaves 0, but
// an array is an error.
INSTANTIATE_TEST_SUITE_P(
    IntegerFields, BodyBinding,
    testing::Values(
        BindCase{"Number", kJson, R"({"codmesa":12})", R"("codmesa":12,)"},
        BindCase{"DigitsInAString", kJson, R"({"codmesa":"12"})", R"("codmesa":12,)"},
        BindCase{"SignedString", kJson, R"({"codmesa":"-5"})", R"("codmesa":-5,)"},
        BindCase{"Null", kJson, R"({"codmesa":null})", R"("codmesa":0,)"},
        BindCase{"NestedObjectIgnored", kJson, R"({"codmesa":{"a":1}})", R"("codmesa":0,)"},
        BindCase{"Largest", kJson, R"({"codmesa":2147483647})", R"("codmesa":2147483647,)"},
        BindCase{"Smallest", kJson, R"({"codmesa":-2147483648})", R"("codmesa":-2147483648,)"},
        BindCase{"WholeFloat", kJson, R"({"codmesa":12.0})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: Float])"},
        BindCase{"Exponent", kJson, R"({"codmesa":1e2})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: Float])"},
        BindCase{"Above32Bits", kJson, R"({"codmesa":2147483648})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: Int64])"},
        BindCase{"Below32Bits", kJson, R"({"id":-2147483649})",
                 kTypecast + R"("id" [Expected: Integer, Actual: Int64])"},
        BindCase{"Above64Bits", kJson, R"({"idlan":18446744073709551615})",
                 kTypecast + R"("idlan" [Expected: Integer, Actual: UInt64])"},
        BindCase{"NotDigits", kJson, R"({"codmesa":"abc"})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: String])"},
        BindCase{"DecimalString", kJson, R"({"codmesa":"12.5"})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: String])"},
        BindCase{"StringAbove32Bits", kJson, R"({"codmesa":"2147483648"})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: String])"},
        BindCase{"Boolean", kJson, R"({"codmesa":true})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: Boolean])"},
        BindCase{"Array", kJson, R"({"codmesa":[12]})",
                 kTypecast + R"("codmesa" [Expected: Integer, Actual: Array])"}),
    CaseName);

// Whole numbers are accepted here, but strings are not, unlike in the integer fields. Output uses
// the shortest form: 1.25e2 comes back as 125 and 2 without a decimal point.
INSTANTIATE_TEST_SUITE_P(
    FloatFields, BodyBinding,
    testing::Values(BindCase{"WholeNumber", kJson, R"({"qtdpro":2})", R"("qtdpro":2,)"},
                    BindCase{"Fraction", kJson, R"({"qtdpro":1.5})", R"("qtdpro":1.5,)"},
                    BindCase{"Exponent", kJson, R"({"valbai":1.25e2})", R"("valbai":125,)"},
                    BindCase{"Negative", kJson, R"({"valtot":-0.1})", R"("valtot":-0.1,)"},
                    BindCase{"Null", kJson, R"({"qtdpro":null})", R"("qtdpro":0,)"},
                    BindCase{"NestedObjectIgnored", kJson, R"({"qtdpro":{"a":1}})",
                             R"("qtdpro":0,)"},
                    BindCase{"String", kJson, R"({"qtdpro":"1.5"})",
                             kTypecast + R"("qtdpro" [Expected: Float, Actual: String])"},
                    BindCase{"Boolean", kJson, R"({"preven":false})",
                             kTypecast + R"("preven" [Expected: Float, Actual: Boolean])"},
                    BindCase{"Array", kJson, R"({"preven":[]})",
                             kTypecast + R"("preven" [Expected: Float, Actual: Array])"}),
    CaseName);

// valor is the last member written, so its fragments end in a brace. Amounts are held as
// ten-thousandths: 1.23456 is 12345.6 of them, rounded to 12346 and written as 1.2346. 1e15 would
// need 10^19, more than a signed 64-bit number holds (about 9.22 * 10^18). Strings are refused
// with a comma and with a point alike.
INSTANTIATE_TEST_SUITE_P(
    MoneyFields, BodyBinding,
    testing::Values(
        BindCase{"WholeNumber", kJson, R"({"valor":2})", R"("valor":2})", Rec::adicional},
        BindCase{"KeptToFourDecimals", kJson, R"({"valor":1.23456})", R"("valor":1.2346})",
                 Rec::adicional},
        BindCase{"NestedObjectIgnored", kJson, R"({"valor":{"v":2}})", R"("valor":0})",
                 Rec::adicional},
        BindCase{"CommaString", kJson, R"({"valor":"2,50"})",
                 kTypecast + R"("valor" [Expected: Money, Actual: String])", Rec::adicional},
        BindCase{"DotString", kJson, R"({"valor":"2.50"})",
                 kTypecast + R"("valor" [Expected: Money, Actual: String])", Rec::adicional},
        BindCase{"OutOfRange", kJson, R"({"valor":1e15})",
                 kTypecast + R"("valor" [Expected: Money, Actual: Float])", Rec::adicional}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    TextFields, BodyBinding,
    testing::Values(
        BindCase{"String", kJson, R"({"nompro":"X-BURGUER"})", R"("nompro":"X-BURGUER",)"},
        BindCase{"EscapesRoundTrip", kJson, R"({"obs":"sem \"sal\"\\\/\n\u00e7\u0001"})",
                 "\"obs\":\"sem \\\"sal\\\"\\\\/\\n\xC3\xA7\\u0001\""},
        BindCase{"EmptyString", kJson, R"({"obs":""})", R"("obs":"",)"},
        BindCase{"Null", kJson, R"({"obs":null})", R"("obs":"",)"},
        BindCase{"NestedObjectAsCompactText", kJson,
                 R"({"obs": { "b" : [1, "x\/y", 1.50, true, null], "a" : {} } })",
                 R"("obs":"{\"b\":[1,\"x/y\",1.5,true,null],\"a\":{}}",)"},
        BindCase{"Number", kJson, R"({"nompro":12})",
                 kTypecast + R"("nompro" [Expected: String, Actual: Integer])"},
        BindCase{"Float", kJson, R"({"nompro":1.5})",
                 kTypecast + R"("nompro" [Expected: String, Actual: Float])"},
        BindCase{"Boolean", kJson, R"({"nompro":true})",
                 kTypecast + R"("nompro" [Expected: String, Actual: Boolean])"},
        BindCase{"Array", kJson, R"({"descricao":["a"]})",
                 kTypecast + R"("descricao" [Expected: String, Actual: Array])", Rec::preferencia},
        // The store would keep such a text cut at the NUL.
        BindCase{"NulInside", kJson, R"({"obs":"a\u0000b"})",
                 R"(error: Invalid character U+0000 in property "obs")"},
        BindCase{"NulAtTheEnd", kJson, R"({"nompro":"PIZZA\u0000"})",
                 R"(error: Invalid character U+0000 in property "nompro")"},
        BindCase{"NulInAFieldTheOperationIgnores", kJson, R"({"hash":"\u0000"})",
                 R"(error: Invalid character U+0000 in property "hash")"},
        BindCase{"NulInAnAddOnName", kJson, R"({"nompro":"BACON\u0000X","valor":2})",
                 R"(error: Invalid character U+0000 in property "nompro")", Rec::adicional},
        BindCase{"NulInAPreference", kJson, R"({"descricao":"\u0000sem sal"})",
                 R"(error: Invalid character U+0000 in property "descricao")", Rec::preferencia},
        BindCase{"NulInANestedObjectStaysEscaped", kJson, R"({"obs":{"a":"x\u0000"}})",
                 R"("obs":"{\"a\":\"x\\u0000\"}",)"}),
    CaseName);

// A zone is checked for form but not applied: 23:59:59 with -03:00 stays 23:59:59. Output has
// three decimals, so .5 becomes .500 and .123456 becomes .123. Text too short for date and time
// gets the hint; longer text that does not parse gets the other message. 2024-02-29 passes as a
// leap day and 2023-02-29 does not. Unlike the other field types, an object here is an error.
INSTANTIATE_TEST_SUITE_P(
    DateTimeFields, BodyBinding,
    testing::Values(
        BindCase{"Missing", kJson, "{}", R"("databe":"1970-01-01T00:00:00.000",)"},
        BindCase{"Null", kJson, R"({"databe":null})", R"("databe":"1970-01-01T00:00:00.000",)"},
        BindCase{"Plain", kJson, R"({"databe":"2023-04-17T14:05:09"})",
                 R"("databe":"2023-04-17T14:05:09.000",)"},
        BindCase{"BlankForT", kJson, R"({"databe":"2023-04-17 14:05:09"})",
                 R"("databe":"2023-04-17T14:05:09.000",)"},
        BindCase{"FractionAndZ", kJson, R"({"databe":"2023-04-17T14:05:09.5Z"})",
                 R"("databe":"2023-04-17T14:05:09.500",)"},
        BindCase{"OffsetKeptAsWritten", kJson, R"({"databe":"1999-12-31T23:59:59.123456-03:00"})",
                 R"("databe":"1999-12-31T23:59:59.123",)"},
        BindCase{"CompactOffset", kJson, R"({"databe":"2024-02-29T00:00:00+0530"})",
                 R"("databe":"2024-02-29T00:00:00.000",)"},
        BindCase{"DateOnly", kJson, R"({"databe":"2023-04-17"})",
                 "error: Invalid parameter \"2023-04-17" + kHint},
        BindCase{"EmptyText", kJson, R"({"databe":""})", "error: Invalid parameter \"" + kHint},
        BindCase{"NoSuchDay", kJson, R"({"databe":"2023-02-29T10:00:00"})",
                 "error: '2023-02-29T10:00:00' is not a valid date and time"},
        BindCase{"NoSuchHour", kJson, R"({"databe":"2023-04-17T24:00:00"})",
                 "error: '2023-04-17T24:00:00' is not a valid date and time"},
        BindCase{"WrongSeparator", kJson, R"({"databe":"2023/04/17T14:05:09"})",
                 "error: '2023/04/17T14:05:09' is not a valid date and time"},
        BindCase{"TrailingJunk", kJson, R"({"databe":"2023-04-17T14:05:09 and more"})",
                 "error: '2023-04-17T14:05:09 and more' is not a valid date and time"},
        BindCase{"BadZone", kJson, R"({"databe":"2023-04-17T14:05:09+3"})",
                 "error: '2023-04-17T14:05:09+3' is not a valid date and time"},
        BindCase{"Number", kJson, R"({"databe":20230417})",
                 kTypecast + R"("databe" [Expected: DateTime, Actual: Integer])"},
        BindCase{"Object", kJson, R"({"databe":{}})",
                 kTypecast + R"("databe" [Expected: DateTime, Actual: Object])"}),
    CaseName);

TEST(BodyBinding, MoneyIsAnExactCountOfTenThousandths) {
    const auto bind = [](const char* value) {
        // The value goes into the body unquoted, so it must be written as a JSON number; a quoted
        // one would be refused.
        return bind_body<TAdicionais>("", std::string(R"({"valor":)") + value + "}").valor;
    };
    EXPECT_EQ(bind("2"), 20'000);
    EXPECT_EQ(bind("12.3456"), 123'456);
    EXPECT_EQ(bind("-0.5"), -5'000);
    // 0.1 has no exact binary form, so cutting instead of rounding after scaling could give a
    // wrong count.
    EXPECT_EQ(bind("0.1"), 1'000);
    // Only 5,807 below the largest signed 64-bit value. A double cannot hold this product, as
    // doubles of that size are 1,024 apart, so the scaling must be done in whole numbers.
    EXPECT_EQ(bind("922337203685477"), 9'223'372'036'854'770'000);
    EXPECT_EQ(bind("-0.01"), -100);
}

TEST(BodyBinding, FloatingPointValuesAreReadExactly) {
    // Seventeen significant digits, where a quick reader can be one unit off.
    const auto item = bind_body<TMesasItens>(
        "",
        R"({"qtdpro":729.27700900931382,"valbai":0.2344585346365993,"valtot":8.3844110200328632e+18})");
    // EXPECT_EQ on purpose: EXPECT_DOUBLE_EQ tolerates a difference of four units in the last
    // place, which is the very error looked for.
    EXPECT_EQ(item.qtdpro, 729.27700900931382);
    EXPECT_EQ(item.valbai, 0.2344585346365993);
    EXPECT_EQ(item.valtot, 8.3844110200328632e+18);
}

TEST(BodyBinding, MemberOrderDoesNotMatter) {
    const auto a = bind_body<TPreferencias>(
        "", R"({"codmesa":12,"iditemmesa":7,"descricao":"sem cebola","idpreferenciaitem":3})");
    const auto b = bind_body<TPreferencias>(
        "", R"({"idpreferenciaitem":3,"descricao":"sem cebola","iditemmesa":7,"codmesa":12})");
    // Compared through to_json, which writes members in its own fixed order whatever order the
    // body had.
    EXPECT_EQ(to_json(a), to_json(b));
    // Two records wrong in the same way would still be equal, so one is also compared with the
    // full text.
    EXPECT_EQ(to_json(a),
              R"({"codmesa":12,"iditemmesa":7,"descricao":"sem cebola","idpreferenciaitem":3})");
}

// Mixes the rules from the tables in one body: digits in a string for codmesa, null for databe,
// and an unknown nested member. None of them may disturb the fields around it.
TEST(BodyBinding, AWholeItemBinds) {
    const auto item = bind_body<TMesasItens>("application/json;charset=utf-8", R"({
        "idlan":0,"codmesa":"12","codgru":"0001","codpro":"000042","nompro":"Guaraná 2L",
        "qtdpro":2,"valbai":8.5,"valtot":17,"sitlan":"V","codven":"005","horite":"14:05:09",
        "unipro":"UN","databe":null,"preven":8.5,"nomven":"ANA","id":991,"obs":"gelado",
        "impresso":"N","extra":{"ignored":true}})");
    EXPECT_EQ(item.codmesa, 12);
    EXPECT_EQ(item.nompro, "Guaraná 2L");
    EXPECT_EQ(item.qtdpro, 2.0);
    EXPECT_EQ(item.valtot, 17.0);
    EXPECT_EQ(item.id, 991);
    EXPECT_EQ(item.obs, "gelado");
    // Null leaves the default value, the same one a body without databe gives.
    EXPECT_EQ(item.databe, DateTime{});
    // Not in the body at all, so it must stay empty.
    EXPECT_EQ(item.numcoo, "");
}

}  // namespace
