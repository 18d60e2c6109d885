/*
 * Reads typed values out of a libpq result whose cells are in binary format and turns them into
 * integers, doubles, booleans and text. Each checked accessor fetches the cell's bytes through
 * value(), then picks a decoder by the column's type OID. Types without a case of their own in
 * as_int64, as_double or as_bool go through as_text and are parsed from there, so a change to
 * as_text's output also reaches those conversions. Nulls become 0, false or an empty string, so
 * is_null or value() is needed to tell them apart from real data.
 */
#include "data/result_set.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "data/pg_types.hpp"
#include "data/time_zone.hpp"

namespace dz::data {
namespace {

// Keeps only the last two digits, zero-padded: 7 gives "07". That fits the hours, minutes and
// seconds time_text passes, including hour 24.
std::string two(unsigned value) {
    char buf[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10),
                   '\0'};
    return buf;
}

// The two extreme values are tested first because they mark the infinities and are not day counts.
// Day 0 gives "2000-01-01".
std::string date_text(std::int32_t days) {
    if (days == std::numeric_limits<std::int32_t>::max()) return "infinity";
    if (days == std::numeric_limits<std::int32_t>::min()) return "-infinity";
    const pg::CivilDate d = pg::civil_from_pg_days(days);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
    return buf;
}

// hh:mm:ss, with the fraction only when there is one.
std::string time_text(std::int64_t micros) {
    // For example, 3'723'500'000 microseconds are 3723 seconds and a fraction of 500000, which
    // comes out as "01:02:03.5". The value must not be negative; timestamp_text sees to that
    // before calling.
    const std::int64_t secs = micros / 1'000'000;
    const auto frac = static_cast<unsigned>(micros % 1'000'000);
    std::string out = two(static_cast<unsigned>(secs / 3600)) + ':' +
                      two(static_cast<unsigned>(secs / 60 % 60)) + ':' +
                      two(static_cast<unsigned>(secs % 60));
    if (frac != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06u", frac);
        // Trailing zeros go, so ".500000" becomes ".5". The loop stops before the point because a
        // nonzero fraction has at least one nonzero digit.
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    return out;
}

std::string timestamp_text(std::int64_t micros) {
    if (micros == std::numeric_limits<std::int64_t>::max()) return "infinity";
    if (micros == std::numeric_limits<std::int64_t>::min()) return "-infinity";
    constexpr std::int64_t kDay = 86'400'000'000;
    std::int64_t days = micros / kDay;
    std::int64_t rest = micros % kDay;
    // Division truncates toward zero, so an instant before 2000 leaves a negative remainder;
    // borrowing a day makes it a time of day. With micros = -1, days goes from 0 to -1 and rest
    // becomes 86'399'999'999, giving "1999-12-31 23:59:59.999999".
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    return date_text(static_cast<std::int32_t>(days)) + ' ' + time_text(rest);
}

// With scale 100, -1250 units give "-12.50". A scale of zero or less is taken as 1, and then no
// fraction is written.
std::string money_text(std::int64_t units, std::int64_t scale) {
    const bool negative = units < 0;
    // Through unsigned so the most negative value does not overflow.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    const auto s = static_cast<std::uint64_t>(scale > 0 ? scale : 1);
    std::string out = negative ? "-" : "";
    out += std::to_string(magnitude / s);
    if (s > 1) {
        std::string frac = std::to_string(magnitude % s);
        std::string digits = std::to_string(s);  // "100" -> two fraction digits
        // Pads on the left to one digit fewer than the scale has: at scale 100, a remainder of 5
        // becomes "05". This counts on the scale being a power of ten; otherwise the remainder
        // could have more digits than the width allows.
        frac.insert(0, digits.size() - 1 - frac.size(), '0');
        out += '.';
        out += frac;
    }
    return out;
}

// The fewest digits that read back as the same double, with a point whatever the locale. NaN and
// the infinities are handled first to get the store's spelling rather than that of to_chars.
std::string shortest(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string hex_bytea(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\\x";
    // The bytes are taken as unsigned so that those from 0x80 up do not give a negative index into
    // kHex. An empty value gives just the prefix.
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

[[noreturn]] void not_float(std::string_view text) {
    throw ConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

// The whole trimmed text must be a number: "12.5" passes, while "12,5", "12.5kg", a leading plus
// sign and blank text raise ConvertError.
double parse_double(std::string_view text) {
    const std::string_view t = trim(text, kWhiteSpace);
    double value = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        // "NaN" and the infinities are spelt as the store spells them.
        if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (t == "Infinity") return std::numeric_limits<double>::infinity();
        if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
        not_float(text);
    }
    return value;
}

std::int64_t round_to_int64(double value, std::string_view shown) {
    // The upper bound is 2^63, which a double holds exactly but an int64 cannot, hence >=. The
    // lower bound, -2^63, is itself a valid int64 and is let through.
    if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value < -9.2233720368547758e18) {
        throw_not_integer(shown);
    }
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    return std::llround(value);
}

}  // namespace

// PQclear frees the cells and column names along with the result, so the views given out by
// value(), bytes() and column_name() must not be used after it.
void ResultSet::Clear::operator()(pg_result* r) const noexcept { PQclear(r); }

// Without a session zone, timestamptz values are shown in UTC.
ResultSet::ResultSet(pg_result* result, std::int64_t money_scale)
    : ResultSet(result, money_scale, nullptr) {}

// A null result is accepted and counts as zero rows and columns, so the checked accessors raise on
// it instead of reaching libpq.
ResultSet::ResultSet(pg_result* result, std::int64_t money_scale,
                     std::shared_ptr<const TimeZone> session_zone)
    : result_(result),
      rows_(result ? PQntuples(result) : 0),
      columns_(result ? PQnfields(result) : 0),
      money_scale_(money_scale),
      session_zone_(std::move(session_zone)) {}

// The counts are copies kept beside the result, so they are zeroed in the source; a moved-from set
// then looks empty instead of promising rows it no longer has.
ResultSet::ResultSet(ResultSet&& other) noexcept
    : result_(std::move(other.result_)),
      rows_(std::exchange(other.rows_, 0)),
      columns_(std::exchange(other.columns_, 0)),
      money_scale_(other.money_scale_),
      session_zone_(std::move(other.session_zone_)) {}

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
    if (this != &other) {
        result_ = std::move(other.result_);
        rows_ = std::exchange(other.rows_, 0);
        columns_ = std::exchange(other.columns_, 0);
        money_scale_ = other.money_scale_;
        session_zone_ = std::move(other.session_zone_);
    }
    return *this;
}

// Microseconds since 2000 as a clock in the session zone would show them; only timestamptz is
// shifted. A null gives 0, which is also midnight of 2000-01-01, so callers that care must test
// is_null first.
std::int64_t ResultSet::wall_timestamp(int row, int col) const {
    const auto raw = value(row, col);
    if (!raw) return 0;
    const std::int64_t micros = pg::read_timestamp(*raw);
    if (column_type(col) != pg::kTimestampTz || !session_zone_) return micros;
    // 'infinity' and '-infinity' stay what they are.
    if (micros == std::numeric_limits<std::int64_t>::max() ||
        micros == std::numeric_limits<std::int64_t>::min()) {
        // Adding an offset to these would overflow or turn them into ordinary dates, and
        // timestamp_text would no longer recognise them.
        return micros;
    }
    constexpr std::int64_t kUnixAt2000 = 946'684'800;
    // Floor division, so instants before 2000 find the right second.
    const std::int64_t secs = (micros >= 0 ? micros : micros - 999'999) / 1'000'000;
    // The offset is looked up for this very instant, as it may change over the year, and is in
    // seconds. At -10800, micros = 0 becomes -10'800'000'000, shown as "1999-12-31 21:00:00".
    return micros + session_zone_->offset_at(secs + kUnixAt2000) * 1'000'000;
}

std::string_view ResultSet::column_name(int col) const {
    // PQfname returns null for an index out of range, so one test covers both a bad column and an
    // absent result.
    const char* name = result_ ? PQfname(result_.get(), col) : nullptr;
    if (name == nullptr) throw Error("EDatabaseError", "Column index out of range");
    return name;
}

unsigned ResultSet::column_type(int col) const {
    // Checked here because PQftype answers 0 for a bad index, which the switches on the type would
    // take for an ordinary text column.
    if (!result_ || col < 0 || col >= column_count()) {
        throw Error("EDatabaseError", "Column index out of range");
    }
    return PQftype(result_.get(), col);
}

// The match is exact, including case, and the first of several columns with the same name wins.
// Returns -1 when there is none.
int ResultSet::column_index(std::string_view name) const {
    for (int c = 0; c < column_count(); ++c) {
        if (column_name(c) == name) return c;
    }
    return -1;
}

void ResultSet::check(int row, int col) const {
    if (!result_ || row < 0 || row >= rows_ || col < 0 || col >= columns_) {
        throw Error("EDatabaseError", "Row or column index out of range");
    }
}

bool ResultSet::is_null(int row, int col) const {
    check(row, col);
    return PQgetisnull(result_.get(), row, col) != 0;
}

// A null and an empty value both come back as an empty view; use value() where the difference
// matters.
std::string_view ResultSet::bytes(int row, int col) const {
    return value(row, col).value_or(std::string_view{});
}

std::optional<std::string_view> ResultSet::value(int row, int col) const {
    check(row, col);
    if (PQgetisnull(result_.get(), row, col) != 0) return std::nullopt;
    // The length comes from libpq, not from a terminator, because binary values may contain zero
    // bytes.
    return std::string_view(PQgetvalue(result_.get(), row, col),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}

// For callers that have already established that there is a result and that row and col are within
// it; nothing is checked here.
std::optional<std::string_view> ResultSet::value_unchecked(int row, int col) const noexcept {
    // Only an empty value can be a null.
    const int length = PQgetlength(result_.get(), row, col);
    if (length == 0 && PQgetisnull(result_.get(), row, col) != 0) return std::nullopt;
    return std::string_view(PQgetvalue(result_.get(), row, col), static_cast<std::size_t>(length));
}

std::int64_t ResultSet::as_int64(int row, int col) const {
    const auto cell = value(row, col);
    if (!cell) return 0;
    const std::string_view raw = *cell;
    switch (column_type(col)) {
        case pg::kInt2:
            return pg::read_int2(raw);
        case pg::kInt4:
            return pg::read_int4(raw);
        case pg::kInt8:
            return pg::read_int8(raw);
        case pg::kOid:
            // OIDs are unsigned: without this cast, those from 2^31 up would come out negative.
            return static_cast<std::uint32_t>(pg::read_int4(raw));
        case pg::kBool:
            return raw == std::string_view("\1", 1) ? 1 : 0;
        case pg::kFloat4:
        case pg::kFloat8:
        case pg::kNumeric:
        case pg::kMoney: {
            // Rounded to a whole number, so money counts in currency, not in its smallest unit:
            // 1250 units at scale 100 are 12.5 and give 13. The cell's text serves only for the
            // error message.
            const double v = as_double(row, col);
            return round_to_int64(v, as_text(row, col));
        }
        default: {
            const std::string text = as_text(row, col);
            // A char(n) or hand-typed text column may hold the number padded with blanks.
            const auto value = to_int64(trim(text, kWhiteSpace));
            if (!value) throw_not_integer(text);
            return *value;
        }
    }
}

std::int32_t ResultSet::as_int(int row, int col) const {
    const std::int64_t value = as_int64(row, col);
    // Tested before narrowing, so 2147483648 raises instead of wrapping to a negative number.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw_not_integer(std::to_string(value));
    }
    return static_cast<std::int32_t>(value);
}

double ResultSet::as_double(int row, int col) const {
    const auto cell = value(row, col);
    if (!cell) return 0;
    const std::string_view raw = *cell;
    switch (column_type(col)) {
        case pg::kInt2:
            return pg::read_int2(raw);
        case pg::kInt4:
            return pg::read_int4(raw);
        case pg::kInt8:
            return static_cast<double>(pg::read_int8(raw));
        case pg::kFloat4:
            return static_cast<double>(pg::read_float4(raw));
        case pg::kFloat8:
            return pg::read_float8(raw);
        case pg::kNumeric:
            // Goes through the exact decimal text, so the only rounding is the final one to the
            // nearest double.
            return parse_double(pg::read_numeric_text(raw));
        case pg::kMoney:
            return static_cast<double>(pg::read_money(raw)) /
                   static_cast<double>(money_scale_ > 0 ? money_scale_ : 1);
        case pg::kBool:
            return raw == std::string_view("\1", 1) ? 1 : 0;
        default:
            return parse_double(as_text(row, col));
    }
}

// A null gives an empty string, the same as an empty text value. The returned string is a copy and
// outlives the result.
std::string ResultSet::as_text(int row, int col) const {
    const auto cell = value(row, col);
    if (!cell) return {};
    const std::string_view raw = *cell;
    switch (column_type(col)) {
        case pg::kInt2:
            return std::to_string(pg::read_int2(raw));
        case pg::kInt4:
            return std::to_string(pg::read_int4(raw));
        case pg::kInt8:
            return std::to_string(pg::read_int8(raw));
        case pg::kOid:
            return std::to_string(static_cast<std::uint32_t>(pg::read_int4(raw)));
        case pg::kFloat4:
            return shortest(static_cast<double>(pg::read_float4(raw)));
        case pg::kFloat8:
            return shortest(pg::read_float8(raw));
        case pg::kNumeric:
            return pg::read_numeric_text(raw);
        case pg::kMoney:
            return money_text(pg::read_money(raw), money_scale_);
        case pg::kBool:
            return raw == std::string_view("\1", 1) ? "True" : "False";
        case pg::kDate:
            return date_text(pg::read_date(raw));
        case pg::kTime:
            return time_text(pg::read_time(raw));
        case pg::kTimestamp:
            return timestamp_text(pg::read_timestamp(raw));
        case pg::kTimestampTz:
            // Shifted to the session zone first, whereas a plain timestamp has no zone and is
            // shown as stored.
            return timestamp_text(wall_timestamp(row, col));
        case pg::kBytea:
            return hex_bytea(raw);
        case pg::kJsonb:
            return std::string(pg::read_jsonb(raw));
        case pg::kBpchar: {
            // char(n) comes back padded to n; the padding is storage, not data.
            const auto end = raw.find_last_not_of(' ');
            // A value of nothing but blanks gives an empty string.
            return std::string(raw.substr(0, end == std::string_view::npos ? 0 : end + 1));
        }
        default:
            // text, varchar, name, "char", json, unknown: the binary form is the text.
            return std::string(raw);
    }
}

// Numeric types are true when not zero, but text must be one of the words listed: an integer 2 is
// true, while the text "2" raises ConvertError. Null and blank text are false.
bool ResultSet::as_bool(int row, int col) const {
    if (is_null(row, col)) return false;
    switch (column_type(col)) {
        case pg::kBool:
            return bytes(row, col) == std::string_view("\1", 1);
        case pg::kInt2:
        case pg::kInt4:
        case pg::kInt8:
        case pg::kFloat4:
        case pg::kFloat8:
        case pg::kNumeric:
        case pg::kMoney:
            return as_double(row, col) != 0;
        default: {
            const std::string text = to_lower(trim(as_text(row, col), kWhiteSpace));
            if (text == "true" || text == "t" || text == "1" || text == "s" || text == "y" ||
                text == "yes" || text == "on") {
                return true;
            }
            if (text.empty() || text == "false" || text == "f" || text == "0" || text == "n" ||
                text == "no" || text == "off") {
                return false;
            }
            throw ConvertError("'" + as_text(row, col) + "' is not a valid boolean value");
        }
    }
}

namespace {
// Turns the -1 of column_index into an error that names the field, for the overloads taking a
// name.
int require_column(const ResultSet& rs, std::string_view name) {
    const int col = rs.column_index(name);
    if (col < 0) throw Error("EDatabaseError", "Field '" + std::string(name) + "' not found");
    return col;
}
}  // namespace

// The overloads by name search the columns again on every call; in a loop over many rows, calling
// column_index once and passing the index avoids that.
std::int32_t ResultSet::as_int(int row, std::string_view name) const {
    return as_int(row, require_column(*this, name));
}
double ResultSet::as_double(int row, std::string_view name) const {
    return as_double(row, require_column(*this, name));
}
std::string ResultSet::as_text(int row, std::string_view name) const {
    return as_text(row, require_column(*this, name));
}
bool ResultSet::as_bool(int row, std::string_view name) const {
    return as_bool(row, require_column(*this, name));
}

}  // namespace dz::data
