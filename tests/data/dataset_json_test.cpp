// Result sets from the test cluster (pt_BR lc_monetary, America/Sao_Paulo) to list text.
#include "data/dataset_json.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "data/UPoolConnection.hpp"
#include "data/pg_types.hpp"
#include "support/pg_cluster.hpp"

namespace dz::data {
namespace {

const Regional kComma(",", ".", "%d/%m/%Y", "%T");
const Regional kFullStop(".", ",", "%Y-%m-%d", "%H.%M.%S");

class DatasetJson : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto& pg = test::PgCluster::instance();
        db_ = new std::string(pg.fresh_database());
        pg.exec(*db_, R"(
            create table tipos (
                id integer, t_char char(10), t_varchar varchar(30), t_text text, t_name name,
                t_json json, t_jsonb jsonb, t_int2 smallint, t_int4 integer, t_int8 bigint,
                t_bool boolean, t_num numeric(15,4), t_numeric numeric, t_real real,
                t_double double precision, t_money money, t_date date, t_time time,
                t_ts timestamp, t_tstz timestamptz, t_bytea bytea);
            insert into tipos values
              (1, 'ABC', 'Café "x"\y/', E'linha1\nlinha2\tçã\r\b\f', 'nome', '{"a":"\/"}',
               '{"b": [1, 2]}', -32768, 42, 9007199254740993, true, 12.50, 2.000, 0.25, -0.5,
               1234.5, '1999-12-31', '14:05:09.123456', '1970-01-01 00:00:00.5',
               '2023-04-17 14:05:09+00', '\x010203'),
              (2, null, null, null, null, null, null, null, null, null, null, null, null, null,
               null, null, null, null, null, null, null),
              (3, '', '  padded  ', '', '', 'null', 'null', 7, -7, -1, false, -0.5, 'NaN',
               'NaN', 'Infinity', -3, '1899-12-30', '00:00:00', '1969-12-31 23:59:59.999',
               'infinity', ''),
              (4, 'ABCDEFGHIJ', 'x', 'x', 'x', '[]', '"s"', 0, 0, 0, false, 0, 123456789012345.678,
               3.4e38, 1e-7, 0, 'infinity', '23:59:59.999999', '0099-06-15 12:00:00',
               '-infinity', '\xfbff');
        )");
        pg.use_store(*db_);
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }

    static std::string render(std::string_view sql, const Regional& regional = kComma) {
        Connection conn(kConexaoLumbraEstoque);
        return dataset_to_json(conn.query(sql), regional);
    }

    static std::string* db_;
};

std::string* DatasetJson::db_ = nullptr;

TEST_F(DatasetJson, EveryTypeClassOnACommaMachine) {
    EXPECT_EQ(render("select * from tipos where id = 1"),
              R"([{"id":1,"t_char":"ABC","t_varchar":"Café \"x\"\\y\/",)"
              R"("t_text":"linha1\nlinha2\tçã\r\b\f","t_name":"nome","t_json":"{\"a\":\"\\\/\"}",)"
              R"("t_jsonb":"{\"b\": [1, 2]}","t_int2":-32768,"t_int4":42,)"
              R"("t_int8":9007199254740993,"t_bool":true,"t_num":12.5,"t_numeric":2,)"
              R"("t_real":0.25,"t_double":-0.5,"t_money":"1234,50","t_date":"31\/12\/1999",)"
              R"("t_time":"14:05:09.123","t_ts":"1970-01-01T00:00:00.500Z",)"
              R"("t_tstz":"2023-04-17T14:05:09.000Z","t_bytea":"AQID"}])");
}

TEST_F(DatasetJson, SeparatorsFollowTheMachine) {
    EXPECT_EQ(render("select t_money, t_date, t_time, t_ts from tipos where id = 1", kFullStop),
              R"([{"t_money":"1234.50","t_date":"31-12-1999","t_time":"14.05.09.123",)"
              R"("t_ts":"1970-01-01T00:00:00.500Z"}])");
}

TEST_F(DatasetJson, NullIsNullWhateverTheType) {
    const std::string json = render("select * from tipos where id = 2");
    EXPECT_EQ(json, R"([{"id":2,"t_char":null,"t_varchar":null,"t_text":null,"t_name":null,)"
                    R"("t_json":null,"t_jsonb":null,"t_int2":null,"t_int4":null,"t_int8":null,)"
                    R"("t_bool":null,"t_num":null,"t_numeric":null,"t_real":null,"t_double":null,)"
                    R"("t_money":null,"t_date":null,"t_time":null,"t_ts":null,"t_tstz":null,)"
                    R"("t_bytea":null}])");
}

TEST_F(DatasetJson, EdgeValues) {
    // Empty texts stay strings; varchar keeps its blanks; NaN and infinities have
    // no JSON number; dates and timestamps before 2000; 'infinity' dates are null.
    EXPECT_EQ(render("select * from tipos where id = 3"),
              R"([{"id":3,"t_char":"","t_varchar":"  padded  ","t_text":"","t_name":"",)"
              R"("t_json":"null","t_jsonb":"null","t_int2":7,"t_int4":-7,"t_int8":-1,)"
              R"("t_bool":false,"t_num":-0.5,"t_numeric":null,"t_real":null,"t_double":null,)"
              R"("t_money":"-3,00","t_date":"30\/12\/1899","t_time":"00:00:00.000",)"
              R"("t_ts":"1969-12-31T23:59:59.999Z","t_tstz":null,"t_bytea":""}])");
    EXPECT_EQ(render("select * from tipos where id = 4"),
              R"([{"id":4,"t_char":"ABCDEFGHIJ","t_varchar":"x","t_text":"x","t_name":"x",)"
              R"("t_json":"[]","t_jsonb":"\"s\"","t_int2":0,"t_int4":0,"t_int8":0,)"
              R"("t_bool":false,"t_num":0,"t_numeric":123456789012346,)"
              R"("t_real":3.39999995214436E38,"t_double":1E-7,"t_money":"0,00","t_date":null,)"
              R"("t_time":"23:59:59.999","t_ts":"0099-06-15T12:00:00.000Z","t_tstz":null,)"
              R"("t_bytea":"+\/8="}])");
}

TEST_F(DatasetJson, RowsInOrderAndAliasesAsTheStoreReportsThem) {
    EXPECT_EQ(render("select id as CodMesa, id * 10 as \"MixedCase\", 'a/b' as cod_mesa, "
                     "'x' as \"a/b\" from tipos where id in (1, 3) order by id desc"),
              R"([{"codmesa":3,"MixedCase":30,"cod_mesa":"a\/b","a\/b":"x"},)"
              R"({"codmesa":1,"MixedCase":10,"cod_mesa":"a\/b","a\/b":"x"}])");
}

TEST_F(DatasetJson, NoRowsIsAnEmptyArray) {
    EXPECT_EQ(render("select * from tipos where id < 0"), "[]");
}

TEST_F(DatasetJson, MoneyStaysExact) {
    EXPECT_EQ(render("select 12.5::money as a, (-92233720368547758.08)::money as b, "
                     "0.01::money as c, 1.2345::money as d"),
              R"([{"a":"12,50","b":"-92233720368547758,08","c":"0,01","d":"1,23"}])");
}

TEST_F(DatasetJson, OtherWholeNumbersAndTexts) {
    EXPECT_EQ(render("select 4000000000::oid as o, 'x'::\"char\" as c, 'abc' as lit"),
              R"([{"o":4000000000,"c":"x","lit":"abc"}])");
}

TEST_F(DatasetJson, TypesWithoutAJsonFormFail) {
    const std::pair<const char*, const char*> cases[] = {
        {"select 1 as ok, interval '1 day' as duracao", "duracao"},
        {"select gen_random_uuid() as chave", "chave"},
        {"select array[1,2] as lista", "lista"},
        {"select '14:00+03'::timetz as hora", "hora"},
    };
    for (const auto& [sql, column] : cases) {
        try {
            (void)render(sql);
            ADD_FAILURE() << sql << " rendered";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cannot find type for field \"") + column + "\"");
        }
    }
}

// Money with more fraction digits than the cluster's currency: the same values
// read through a ResultSet that declares a finer scale.
TEST_F(DatasetJson, MoneyWithFourOrMoreFractionDigits) {
    auto& pg = test::PgCluster::instance();
    const std::string conninfo =
        "host=" + pg.socket_dir() + " dbname=" + *db_ + " user=" + test::PgCluster::role();
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    const auto binary = [&](const char* sql, std::int64_t scale) {
        return ResultSet(PQexecParams(conn.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 1),
                         scale);
    };
    // 12345 hundredths read as ten-thousandths is 1.2345, and so on.
    const char* sql =
        "select 123.45::money as a, 1200::money as b, 1234.50::money as c, (-0.01)::money as d";
    EXPECT_EQ(dataset_to_json(binary(sql, 10'000), kComma),
              R"([{"a":"1,2345","b":"12,00","c":"12,345","d":"-0,0001"}])");
    // Six digits: rounded half away from zero to four.
    EXPECT_EQ(dataset_to_json(binary("select 12345.50::money as a, (-0.50)::money as b", 1'000'000),
                              kFullStop),
              R"([{"a":"1.2346","b":"-0.0001"}])");
    EXPECT_EQ(dataset_to_json(binary("select 1234::money as a", 1), kComma),
              R"([{"a":"123400,00"}])");
}

// Texts of 0 to 40 bytes with an escaped byte at each position, among UTF-8
// and ASCII, as varchar and as char(45) (which loses its padding): each cell
// is the list string of its text.
TEST_F(DatasetJson, TextsWithEscapesAnywhere) {
    const auto filler = [](std::size_t size) {  // valid UTF-8 of exactly size bytes
        std::string text = size % 2 == 1 ? "a" : "";
        for (std::size_t i = 0; i < size / 2; ++i) text += "\xC3\xA7";
        return text;
    };
    std::vector<std::optional<std::string>> texts = {std::nullopt, "", " ", "\xF0\x9F\x8D\x94"};
    for (std::size_t size = 1; size <= 40; ++size) {
        texts.emplace_back(filler(size));
        for (std::size_t at = 0; at < size; ++at) {
            for (const char byte : {'"', '\\', '/', '\n', '\t', '\x01'}) {
                texts.emplace_back(filler(at) + byte + filler(size - at - 1));
            }
        }
    }
    std::string hex;  // one list element per text, N for null
    std::string expected = "[";
    for (const auto& text : texts) {
        if (!hex.empty()) hex += ',';
        if (expected.size() > 1) expected += ',';
        if (!text) {
            hex += 'N';
            expected += R"({"v":null,"c":null})";
            continue;
        }
        for (const char c : *text) {
            constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[static_cast<unsigned char>(c) >> 4];
            hex += kDigits[static_cast<unsigned char>(c) & 15];
        }
        std::string_view unpadded = *text;
        while (!unpadded.empty() && unpadded.back() == ' ') unpadded.remove_suffix(1);
        expected += R"({"v":)";
        json::append_list_string(expected, *text);
        expected += R"(,"c":)";
        json::append_list_string(expected, unpadded);
        expected += '}';
    }
    expected += ']';
    Connection conn(kConexaoLumbraEstoque);
    const ResultSet rs = conn.query(
        "select convert_from(decode(h, 'hex'), 'UTF8')::varchar as v, "
        "convert_from(decode(h, 'hex'), 'UTF8')::char(45) as c "
        "from unnest(string_to_array(:hex, ',', 'N')) with ordinality as t(h, i) order by i",
        Params().set("hex", hex));
    ASSERT_EQ(rs.row_count(), static_cast<int>(texts.size()));
    EXPECT_EQ(dataset_to_json(rs, kComma), expected);
}

// Each numeric is written as json::append_decimal writes its exact text: the
// same JSON number for zeros of any sign and scale, trailing zeros, values of
// up to 15 significant digits and of more, tiny and huge ones, texts longer
// than any buffer kept for them, and null for NaN and the infinities.
TEST_F(DatasetJson, NumericsAsTheirTextsNearestDouble) {
    const std::string long_whole(1000, '9');
    const std::string long_zeros = "1.5" + std::string(2000, '0');
    const std::string tiny = "0." + std::string(149, '0') + "1";
    const std::string huge = "1" + std::string(400, '0');
    const std::string long_fraction = "0." + std::string(16383, '7');
    std::string literals;
    const std::string_view texts[] = {"0",
                                      "-0",
                                      "0.00",
                                      "-0.000",
                                      "7",
                                      "-7",
                                      "12.50",
                                      "-12.5000",
                                      "0.00001",
                                      "0.000001",
                                      "-0.0000015",
                                      "0.0001234567890123456",
                                      "123456789012345",
                                      "1234567890123456",
                                      "-123456789012345.6",
                                      "99999.999999999999",
                                      "0.333333333333333",
                                      "0.3333333333333333",
                                      "10000",
                                      "100000000",
                                      "1e20",
                                      "1e-20",
                                      "123456789012345678901234567890.123456789",
                                      "NaN",
                                      "Infinity",
                                      "-Infinity",
                                      std::string_view(long_whole),
                                      std::string_view(long_zeros),
                                      std::string_view(tiny),
                                      std::string_view(huge),
                                      std::string_view(long_fraction)};
    for (const std::string_view text : texts) {
        literals += literals.empty() ? "('" : "), ('";
        literals += text;
        literals += "'::numeric";
    }
    literals += ")";
    Connection conn(kConexaoLumbraEstoque);
    const auto check = [&](const std::string& sql) {
        const ResultSet rs = conn.query(sql);
        ASSERT_GT(rs.row_count(), 0);
        std::string expected = "[";
        for (int r = 0; r < rs.row_count(); ++r) {
            expected += r == 0 ? R"({"n":)" : R"(,{"n":)";
            const auto raw = rs.value(r, 0);
            if (raw) {
                json::append_decimal(expected, pg::read_numeric_text(*raw));
            } else {
                expected += "null";
            }
            expected += '}';
        }
        EXPECT_EQ(dataset_to_json(rs, kComma), expected + "]") << sql.substr(0, 200);
    };
    check("select n from (values " + literals + ", (null)) as t(n)");
    // Every scale from 0 to 20, of values with many base-10000 digit groups.
    check(
        "select round(v, s) as n from (values (-123456.78901234567890123456::numeric), "
        "(0.000123456789012345678901), (98765432109876543210.5)) as t(v), "
        "generate_series(0, 20) as s");
    // Random values of up to 24 significant digits at magnitudes from 1E-40 to 1E24.
    (void)conn.query("select setseed(0.25)");
    check(
        "select (case when random() < 0.5 then -1 else 1 end) * round((floor(random() * 1e15)"
        "::int8::text || floor(random() * 1e9)::int8::text)::numeric / 10::numeric ^ "
        "floor(random() * 48)::int, floor(random() * 45)::int) as n from generate_series(1, 3000)");
}

// Binary numerics the store does not send but a result can hold (a first
// base-10000 digit of 0, a negative zero, a scale that cuts a digit, one above
// 9999), in a result made with libpq's own constructors: each reads as the same
// text as always and is written as that text's nearest double, under a key too
// long for the short copy.
TEST(DatasetJsonBinary, OddNumericsUnderALongKey) {
    struct Case {
        std::vector<std::uint16_t> words;  // ndigits, weight, sign, dscale, digits
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {{0, 0, 0x4000, 2}, "0.00", "0"},
        {{2, 1, 0, 0, 0, 5}, "00005", "5"},
        {{1, 2, 0x4000, 1, 12}, "-1200000000.0", "-1200000000"},
        {{1, 0xFFFE, 0, 8, 5}, "0.00000005", "5E-8"},
        {{2, 0, 0, 3, 7, 1234}, "7.123", "7.123"},
        {{1, 0, 0, 0, 12345}, "<345", "null"},
    };
    const std::string name(20, '/');
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), &PQclear);
    PGresAttDesc column{};
    column.name = const_cast<char*>(name.c_str());
    column.typid = pg::kNumeric;
    column.format = 1;
    column.typlen = -1;
    column.atttypmod = -1;
    ASSERT_TRUE(PQsetResultAttrs(result.get(), 1, &column));
    for (std::size_t r = 0; r < std::size(cases); ++r) {
        std::string raw;
        for (const std::uint16_t word : cases[r].words) {
            raw += static_cast<char>(word >> 8);
            raw += static_cast<char>(word & 0xFF);
        }
        ASSERT_TRUE(PQsetvalue(result.get(), static_cast<int>(r), 0, raw.data(),
                               static_cast<int>(raw.size())));
    }
    const ResultSet rs(result.release(), 100);
    std::string key;  // each solidus escaped
    for (int i = 0; i < 20; ++i) key += "\\/";
    std::string json = "[";
    for (int r = 0; r < rs.row_count(); ++r) {
        const Case& c = cases[r];
        EXPECT_EQ(rs.as_text(r, 0), c.text) << r;
        json += (r > 0 ? ",{\"" : "{\"") + key + "\":" + c.json + "}";
    }
    EXPECT_EQ(dataset_to_json(rs, kComma), json + "]");
}

TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"\xfb\xff\xbf", "+/+/"},
                                                                   {"\x01\x02\x03", "AQID"}};
    for (const auto& [bytes, text] : cases) {
        std::string out;
        append_base64(out, bytes);
        EXPECT_EQ(out, text);
    }
}

}  // namespace
}  // namespace dz::data
