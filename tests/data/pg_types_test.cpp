// Values read back in the binary format from a cluster set up like a Brazilian
// back office (pt_BR lc_monetary/lc_numeric, America/Sao_Paulo), so that any
// dependence on the store's text formatting shows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "data/UPoolConnection.hpp"
#include "support/pg_cluster.hpp"

namespace dz::data {
namespace {

class StoreTypes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto& pg = test::PgCluster::instance();
        db_ = new std::string(pg.fresh_database());
        pg.use_store(*db_);
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    static ResultSet one(const std::string& sql, const Params& params = {}) {
        Connection conn(kConexaoLumbraEstoque);
        return conn.query(sql, params);
    }
    static std::string* db_;
};
std::string* StoreTypes::db_ = nullptr;

struct TextCase {
    const char* expression;
    unsigned type;
    const char* text;
};

TEST_F(StoreTypes, EveryTypeReadsAsItsText) {
    const TextCase cases[] = {
        {"7::int2", pg::kInt2, "7"},
        {"(-32768)::int2", pg::kInt2, "-32768"},
        {"2147483647::int4", pg::kInt4, "2147483647"},
        {"(-9223372036854775808)::int8", pg::kInt8, "-9223372036854775808"},
        {"1.5::float4", pg::kFloat4, "1.5"},
        {"0.1::float8", pg::kFloat8, "0.1"},
        {"1e300::float8", pg::kFloat8, "1e+300"},
        {"'-12.50'::numeric", pg::kNumeric, "-12.50"},
        {"0::numeric", pg::kNumeric, "0"},
        {"0.00::numeric(5,2)", pg::kNumeric, "0.00"},
        {"'-0.0001'::numeric", pg::kNumeric, "-0.0001"},
        {"10000::numeric", pg::kNumeric, "10000"},
        {"12345678.9::numeric(15,4)", pg::kNumeric, "12345678.9000"},
        {"'123456789012345678901234567890.123456789'::numeric", pg::kNumeric,
         "123456789012345678901234567890.123456789"},
        {"1e-20::numeric", pg::kNumeric, "0.00000000000000000001"},
        {"'NaN'::numeric", pg::kNumeric, "NaN"},
        {"'-Infinity'::numeric", pg::kNumeric, "-Infinity"},
        {"'-0.00000'::numeric", pg::kNumeric, "0.00000"},
        {"(-1.5e-30)::numeric(50,32)", pg::kNumeric, "-0.00000000000000000000000000000150"},
        {"true", pg::kBool, "True"},
        {"false", pg::kBool, "False"},
        {"date '2000-01-01'", pg::kDate, "2000-01-01"},
        {"date '1999-12-31'", pg::kDate, "1999-12-31"},
        {"date '1900-03-01'", pg::kDate, "1900-03-01"},
        {"date '2024-02-29'", pg::kDate, "2024-02-29"},
        {"time '14:05:09'", pg::kTime, "14:05:09"},
        {"time '23:59:59.123456'", pg::kTime, "23:59:59.123456"},
        {"timestamp '2023-04-17 14:05:09'", pg::kTimestamp, "2023-04-17 14:05:09"},
        {"timestamp '1987-06-05 00:00:00.5'", pg::kTimestamp, "1987-06-05 00:00:00.5"},
        {"timestamp 'infinity'", pg::kTimestamp, "infinity"},
        {"timestamptz '-infinity'", pg::kTimestampTz, "-infinity"},
        {"date 'infinity'", pg::kDate, "infinity"},
        {"'1234.5'::numeric::money", pg::kMoney, "1234.50"},
        {"'-3'::numeric::money", pg::kMoney, "-3.00"},
        {"'ab'::char(5)", pg::kBpchar, "ab"},
        {"'   '::char(3)", pg::kBpchar, ""},
        {"' a b '::char(6)", pg::kBpchar, " a b"},
        {"'ab  '::text", pg::kText, "ab  "},
        {"'Café'::varchar(10)", pg::kVarchar, "Café"},
        {"'\\x0102ff'::bytea", pg::kBytea, "\\x0102ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const ResultSet rs = one(std::string("select ") + c.expression + " as v");
        ASSERT_EQ(rs.row_count(), 1);
        EXPECT_EQ(rs.column_type(0), c.type);
        EXPECT_EQ(rs.as_text(0, 0), c.text);
    }
}

TEST_F(StoreTypes, NumbersReadAsDoubleAndInteger) {
    const ResultSet rs = one(
        "select 12.5::numeric(15,4) a, (-3)::numeric b, 2.5::float8 c, 1234.56::numeric::money d, "
        "'17'::varchar e, 41::int8 f, 3.7::numeric g");
    EXPECT_DOUBLE_EQ(rs.as_double(0, "a"), 12.5);
    EXPECT_DOUBLE_EQ(rs.as_double(0, "b"), -3);
    EXPECT_DOUBLE_EQ(rs.as_double(0, "c"), 2.5);
    EXPECT_DOUBLE_EQ(rs.as_double(0, "d"), 1234.56);
    EXPECT_EQ(rs.money_scale(), 100);
    EXPECT_EQ(rs.as_int(0, "e"), 17);
    EXPECT_EQ(rs.as_int(0, "f"), 41);
    EXPECT_EQ(rs.as_int(0, "g"), 4);
    EXPECT_TRUE(std::isnan(one("select 'NaN'::numeric").as_double(0, 0)));
}

TEST_F(StoreTypes, NullsReadAsZeroEmptyOrFalse) {
    const ResultSet rs = one("select null::int4 a, null::numeric b, null::text c, null::bool d");
    for (int col = 0; col < 4; ++col) {
        EXPECT_TRUE(rs.is_null(0, col));
        EXPECT_EQ(rs.as_int(0, col), 0);
        EXPECT_EQ(rs.as_double(0, col), 0);
        EXPECT_EQ(rs.as_text(0, col), "");
        EXPECT_FALSE(rs.as_bool(0, col));
    }
}

TEST_F(StoreTypes, TextThatIsNotANumberRaisesConvertError) {
    const ResultSet rs = one("select 'abc'::text a, '12a'::varchar b, 'talvez'::text c");
    EXPECT_THROW((void)rs.as_int(0, "a"), ConvertError);
    EXPECT_THROW((void)rs.as_int(0, "b"), ConvertError);
    EXPECT_THROW((void)rs.as_double(0, "a"), ConvertError);
    EXPECT_THROW((void)rs.as_bool(0, "c"), ConvertError);
    EXPECT_THROW((void)rs.as_text(0, "nao_existe"), Error);
}

TEST_F(StoreTypes, DatesAndTimestampsDecodeToCivilValues) {
    const ResultSet rs =
        one("select date '1999-12-31' a, date '2000-01-01' b, date '2038-01-19' c, "
            "timestamp '1960-01-01 12:00:00' d, time '00:00:01' e");
    EXPECT_EQ(pg::read_date(rs.bytes(0, 0)), -1);
    EXPECT_EQ(pg::read_date(rs.bytes(0, 1)), 0);
    const pg::CivilDate c = pg::civil_from_pg_days(pg::read_date(rs.bytes(0, 2)));
    EXPECT_EQ(c.year, 2038);
    EXPECT_EQ(c.month, 1u);
    EXPECT_EQ(c.day, 19u);
    EXPECT_EQ(pg::read_timestamp(rs.bytes(0, 3)),
              (std::int64_t{pg::pg_days_from_civil(1960, 1, 1)} * 86400 + std::int64_t{12} * 3600) *
                  1'000'000);
    EXPECT_EQ(pg::read_time(rs.bytes(0, 4)), 1'000'000);
    for (int days : {-800000, -36525, -1, 0, 59, 60, 366, 13879, 3000000}) {
        const pg::CivilDate d = pg::civil_from_pg_days(days);
        EXPECT_EQ(pg::pg_days_from_civil(d.year, d.month, d.day), days);
    }
}

// timestamptz arrives as a UTC instant; we show it as the store's text would,
// in the session's TimeZone, and the instant itself stays available.
TEST_F(StoreTypes, TimestampTzShowsTheSessionWallClock) {
    const ResultSet rs =
        one("select current_setting('TimeZone') tz, "
            "timestamptz '2023-04-17 14:05:09-03' a, timestamptz '2023-04-17 17:05:09+00' b");
    EXPECT_EQ(rs.as_text(0, "tz"), "America/Sao_Paulo");
    EXPECT_EQ(pg::read_timestamp(rs.bytes(0, 1)), pg::read_timestamp(rs.bytes(0, 2)));
    EXPECT_EQ(rs.as_text(0, "a"), "2023-04-17 14:05:09");
    EXPECT_EQ(rs.as_text(0, "b"), "2023-04-17 14:05:09");
}

// Across zones, summer time and historic rules, our wall clock must equal the
// server's own conversion of the same instant.
TEST_F(StoreTypes, TimestampTzWallClockMatchesTheServerInEveryZone) {
    Connection conn(kConexaoLumbraEstoque);
    for (const char* zone : {"America/Sao_Paulo", "America/New_York", "Europe/Lisbon", "UTC",
                             "Asia/Kolkata", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(zone);
        conn.query(std::string("set timezone = '") + zone + "'");
        const ResultSet rs = conn.query(
            "select t, t::timestamp as w from (values (timestamptz '2018-01-15 12:00:00+00'), "
            "('2018-11-04 02:30:00+00'), ('2023-07-01 00:00:00+00'), ('1985-02-10 10:00:00+00'), "
            "('1999-12-31 23:59:59.5+00'), ('2040-07-01 12:00:00+00'), "
            "('1890-01-01 00:00:00+00')) v(t)");
        ASSERT_EQ(rs.row_count(), 7);
        for (int row = 0; row < rs.row_count(); ++row) {
            EXPECT_EQ(rs.wall_timestamp(row, 0), rs.wall_timestamp(row, 1)) << rs.as_text(row, 1);
        }
    }
}

TEST_F(StoreTypes, MoneyIsReadInUnitsUnderBrazilianLcMonetary) {
    auto& pg = test::PgCluster::instance();
    // The store's own text form is Brazilian; the binary read must not care.
    EXPECT_EQ(pg.value(*db_, "select '1234.5'::numeric::money::text"), "R$ 1.234,50");
    const ResultSet rs = one("select '1234.5'::numeric::money a, '-0.01'::numeric::money b");
    EXPECT_EQ(pg::read_money(rs.bytes(0, 0)), 123450);
    EXPECT_EQ(rs.as_text(0, 1), "-0.01");
    EXPECT_DOUBLE_EQ(rs.as_double(0, 1), -0.01);
}

TEST_F(StoreTypes, BoolByteaAndColumnNames) {
    const ResultSet rs = one(R"(select true as Ativo, '\x010203'::bytea "Dados")");
    EXPECT_EQ(rs.column_name(0), "ativo");
    EXPECT_EQ(rs.column_name(1), "Dados");
    EXPECT_EQ(rs.column_index("Dados"), 1);
    EXPECT_EQ(rs.column_index("dados"), -1);
    EXPECT_TRUE(rs.as_bool(0, 0));
    EXPECT_EQ(rs.bytes(0, 1), std::string_view("\x01\x02\x03", 3));
}

TEST_F(StoreTypes, BoundParametersRoundTripExactly) {
    const double awkward = 0.1 + 0.2;
    Params p;
    p.set(":d", awkward)
        .set("i", -42)
        .set("t", "it's a \"test\" ; drop table x")
        .set_date("dt", {1999, 12, 31})
        .set_timestamp("ts", {2024, 2, 29}, 23, 59, 58)
        .set_null("n", pg::kInt4)
        .set("big", 1e300)
        .set("tiny", 5e-324);
    const ResultSet rs =
        one("select :d as d, :I as i, :t as t, :dt as dt, :ts as ts, :n as n, :d = :D as same, "
            ":big as big, :tiny as tiny",
            p);
    EXPECT_EQ(rs.as_double(0, "d"), awkward);
    EXPECT_EQ(rs.as_int(0, "i"), -42);
    EXPECT_EQ(rs.as_text(0, "t"), "it's a \"test\" ; drop table x");
    EXPECT_EQ(rs.as_text(0, "dt"), "1999-12-31");
    EXPECT_EQ(rs.as_text(0, "ts"), "2024-02-29 23:59:58");
    EXPECT_TRUE(rs.is_null(0, rs.column_index("n")));
    EXPECT_TRUE(rs.as_bool(0, "same"));
    EXPECT_EQ(rs.as_double(0, "big"), 1e300);
    EXPECT_EQ(rs.as_double(0, "tiny"), 5e-324);
}

TEST_F(StoreTypes, AStatementNamingAnUnboundParameterFails) {
    EXPECT_THROW(one("select :faltando"), StoreError);
}

}  // namespace
}  // namespace dz::data
