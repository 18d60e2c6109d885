#pragma once
// PostgreSQL type identifiers and decoders for values in the binary result
// format. Results are always read in binary so that no value depends on how
// the store formats text (lc_monetary, lc_numeric, DateStyle, TimeZone).

#include <cstdint>
#include <string>
#include <string_view>

namespace dz::data::pg {

// Built-in type OIDs (stable across server versions).
enum Oid : unsigned {
    kBool = 16,
    kBytea = 17,
    kChar = 18,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kJson = 114,
    kFloat4 = 700,
    kFloat8 = 701,
    kMoney = 790,
    kBpchar = 1042,
    kVarchar = 1043,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kInterval = 1186,
    kTimeTz = 1266,
    kNumeric = 1700,
    kJsonb = 3802,
    kUnknown = 705,
};

std::int16_t read_int2(std::string_view raw);
std::int32_t read_int4(std::string_view raw);
std::int64_t read_int8(std::string_view raw);
float read_float4(std::string_view raw);
double read_float8(std::string_view raw);

// numeric as exact decimal text ("-12.50", "NaN"); callers convert as they need.
std::string read_numeric_text(std::string_view raw);

// The same text written into a buffer of the caller's, with its parts when it
// is plain: [-]whole[.fraction] in decimal digits (not NaN, an infinity or a
// value with a malformed base-10000 digit).
struct NumericText {
    std::string_view text;
    bool plain = false;
    bool negative = false;
    std::string_view whole;
    std::string_view fraction;
};
// The room write_numeric_text needs for raw; raises what read_numeric_text
// raises for a value it refuses.
std::size_t numeric_text_room(std::string_view raw);
// raw is a value numeric_text_room accepted; buffer has that room.
NumericText write_numeric_text(std::string_view raw, char* buffer) noexcept;

// date: days since 2000-01-01; time: microseconds since midnight;
// timestamp / timestamptz: microseconds since 2000-01-01 00:00:00 (UTC for timestamptz).
std::int32_t read_date(std::string_view raw);
std::int64_t read_time(std::string_view raw);
std::int64_t read_timestamp(std::string_view raw);

// money: a count of the store's smallest currency unit (see ResultSet::money_scale).
std::int64_t read_money(std::string_view raw);

// jsonb carries a version byte before the text.
std::string_view read_jsonb(std::string_view raw);

struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_pg_days(std::int32_t days_since_2000);
std::int32_t pg_days_from_civil(int year, unsigned month, unsigned day);

}  // namespace dz::data::pg
