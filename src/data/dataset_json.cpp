#include "data/dataset_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "data/pg_types.hpp"

namespace dz::data {

namespace {

// The rendering choice for a column. Several store types can share one kind, and a new kind needs
// a case both in kind_of and in the row switch of dataset_to_json; typical_width falls back to a
// text estimate for kinds it doesn't name.
enum class Kind {
    text,
    text_fixed,  // char(n): the store pads with blanks, the devices get the value without them
    jsonb,
    int2,
    int4,
    int8,
    oid,
    boolean,
    numeric,
    float4,
    float8,
    money,
    date,
    time,
    timestamp,
    bytea,
};

// The JSON form of each store type. Anything not listed has none: interval as
// the rendering always refused it, and arrays, uuid, enums, time with time zone
// and the geometric and network types because a device could not rely on any
// form we picked for them.
bool kind_of(unsigned oid, Kind& kind) {
    // Sets kind only when it returns true, so the caller must test the result before using it. A
    // json column counts as text: its content goes out as a quoted string, not as a nested object.
    switch (oid) {
        case pg::kText:
        case pg::kVarchar:
        case pg::kName:
        case pg::kJson:
        case pg::kUnknown:
            kind = Kind::text;
            return true;
        case pg::kBpchar:
        case pg::kChar:
            kind = Kind::text_fixed;
            return true;
        case pg::kJsonb:
            kind = Kind::jsonb;
            return true;
        case pg::kInt2:
            kind = Kind::int2;
            return true;
        case pg::kInt4:
            kind = Kind::int4;
            return true;
        case pg::kInt8:
            kind = Kind::int8;
            return true;
        case pg::kOid:
            kind = Kind::oid;
            return true;
        case pg::kBool:
            kind = Kind::boolean;
            return true;
        case pg::kNumeric:
            kind = Kind::numeric;
            return true;
        case pg::kFloat4:
            kind = Kind::float4;
            return true;
        case pg::kFloat8:
            kind = Kind::float8;
            return true;
        case pg::kMoney:
            kind = Kind::money;
            return true;
        case pg::kDate:
            kind = Kind::date;
            return true;
        case pg::kTime:
            kind = Kind::time;
            return true;
        case pg::kTimestamp:
        case pg::kTimestampTz:
            kind = Kind::timestamp;
            return true;
        case pg::kBytea:
            kind = Kind::bytea;
            return true;
        default:
            return false;
    }
}

// Room a value of the kind usually takes in the text, to reserve the output once.
std::size_t typical_width(Kind kind, std::size_t first_row_bytes) {
    // An estimate, not a limit: a longer value only makes the output string grow. Text-like kinds
    // are judged by the first row plus an eighth for escapes, so 80 bytes reserve 80 + 10 + 4 =
    // 94.
    switch (kind) {
        case Kind::boolean:
            return 5;
        case Kind::int2:
        case Kind::int4:
        case Kind::oid:
            return 11;
        case Kind::int8:
        case Kind::numeric:
        case Kind::float4:
        case Kind::float8:
        case Kind::money:
            return 20;
        // Ten characters, two quotes and two backslashes, which are needed when the separator is a
        // solidus.
        case Kind::date:
            return 14;
        case Kind::time:
            return 16;
        case Kind::timestamp:
            return 28;
        case Kind::bytea:
            return first_row_bytes * 4 / 3 + 8;
        default:
            return first_row_bytes + first_row_bytes / 8 + 4;
    }
}

template <class Int>
void append_integer(std::string& out, Int value) {
    // The longest 64-bit value takes 20 characters, sign included, so the conversion can't run out
    // of room and its error code needs no test. to_chars writes no terminator, hence the explicit
    // end pointer.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Writes the last two decimal digits with a leading zero: 7 gives "07", but 123 gives "23". The
// value must not be negative, or the characters would fall below '0'.
void append_2(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void append_3(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>('0' + v / 100 % 10));
    append_2(out, v % 100);
}

// Pads to four digits by writing two pairs: 476 becomes "04" and "76".
void append_4(std::string& out, std::int64_t v) {
    if (v < 0 || v > 9999) {  // years outside 0..9999 keep all their digits
        append_integer(out, v);
        return;
    }
    append_2(out, v / 100);
    append_2(out, v % 100);
}

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// 0.00##: two to four decimals, no grouping, the machine's decimal separator.
// Done on the integer count so no value ever goes through a double.
void append_money(std::string& out, std::int64_t count, std::int64_t scale,
                  const std::string& decimal_separator) {
    // Counts the decimals the scale stands for, taking it to be a power of ten: 100 gives 2, 1
    // gives 0.
    int scale_digits = 0;
    for (std::int64_t s = scale; s > 1; s /= 10) ++scale_digits;
    // Negating in unsigned arithmetic keeps the lowest 64-bit value valid, whose positive
    // counterpart has no signed form.
    std::uint64_t magnitude =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    // A scale of zero or less counts as 1, which keeps the divisions below defined.
    const auto unit = static_cast<std::uint64_t>(scale > 0 ? scale : 1);
    std::uint64_t whole = magnitude / unit;
    std::uint64_t frac = magnitude % unit;  // scale_digits digits
    if (scale_digits <= 4) {
        // Brings the fraction to exactly four digits: with scale 100, a count of 1050 leaves 50,
        // which becomes 5000 and prints as 10.50.
        for (int i = scale_digits; i < 4; ++i) frac *= 10;
    } else {
        // With more than four decimals the surplus digits are cut off and rounded, half away from
        // zero because the sign is held apart.
        std::uint64_t drop = 1;
        for (int i = 4; i < scale_digits; ++i) drop *= 10;
        const std::uint64_t rest = frac % drop;
        frac /= drop;
        // Rounding can carry into the whole part: at scale 100000, 1299996 splits into 12 and
        // 99996, the fraction rounds to 10000, and the result is 13.00.
        if (rest * 2 >= drop && ++frac == 10'000) {
            frac = 0;
            ++whole;
        }
    }
    // Tested after rounding, so a tiny negative amount that rounds to nothing prints as 0.00
    // without a sign.
    if (count < 0 && (whole != 0 || frac != 0)) out.push_back('-');
    append_integer(out, whole);
    out += decimal_separator;
    append_2(out, static_cast<std::int64_t>(frac / 100));
    const auto tail = frac % 100;
    // The third and fourth decimals appear only as far as they're needed: 3450 ends as .345, and
    // 3405 as .3405.
    if (tail != 0) {
        out.push_back(static_cast<char>('0' + tail / 10));
        if (tail % 10 != 0) out.push_back(static_cast<char>('0' + tail % 10));
    }
}

// Floor division, so days before 2000 and times of day stay positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so -1 divided by a day gives 0 with remainder -1; the
    // next line lowers that to -1. Exact multiples are left alone.
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Expects a count from midnight that isn't negative. Microseconds below the millisecond are cut,
// not rounded, so 45296789999 gives 12:34:56.789 and a value can't spill into the next second.
void append_time_of_day(std::string& out, std::int64_t micros, const std::string& sep) {
    append_2(out, micros / 3'600'000'000);
    out += sep;
    append_2(out, micros / 60'000'000 % 60);
    out += sep;
    append_2(out, micros / 1'000'000 % 60);
    out.push_back('.');
    append_3(out, micros / 1'000 % 1'000);
}

void append_timestamp(std::string& out, std::int64_t micros) {  // ISO 8601, always ":"
    // One microsecond before 2000 gives day -1 and 86399999999 within the day, hence
    // 1999-12-31T23:59:59.999Z. Truncating division would give day 0 and a negative time. The day
    // count of any 64-bit value fits the 32-bit cast.
    const std::int64_t days = floor_div(micros, kMicrosPerDay);
    const std::int64_t of_day = micros - days * kMicrosPerDay;
    const auto date = pg::civil_from_pg_days(static_cast<std::int32_t>(days));
    out.push_back('"');
    append_4(out, date.year);
    out.push_back('-');
    append_2(out, date.month);
    out.push_back('-');
    append_2(out, date.day);
    out.push_back('T');
    append_time_of_day(out, of_day, ":");
    out += "Z\"";
}

constexpr std::array<char, 4> kNull = {'n', 'u', 'l', 'l'};

// Keys of up to this many bytes are copied in one fixed-size move.
constexpr std::size_t kKeyRoom = 32;

struct Column {
    Kind kind;
    // "name": already escaped, after a comma but in the first column; in key
    // when it fits, else in long_key.
    std::size_t key_size;
    std::array<char, kKeyRoom> key;
    std::string long_key;
};

// The answer, written through a pointer into a buffer sized ahead of each value.
class Output {
  public:
    explicit Output(std::size_t estimate) : text_(estimate, '\0') {}

    // Where the next n bytes go; done() takes the end of what was written there.
    [[nodiscard]] char* room(std::size_t n) {
        if (text_.size() - used_ < n) text_.resize(std::max(2 * text_.size(), used_ + n));
        return text_.data() + used_;
    }
    void done(const char* end) noexcept { used_ = static_cast<std::size_t>(end - text_.data()); }
    void put(std::string_view bytes) {
        char* const p = room(bytes.size());
        std::memcpy(p, bytes.data(), bytes.size());
        done(p + bytes.size());
    }
    [[nodiscard]] std::string take() {
        text_.resize(used_);
        return std::move(text_);
    }

  private:
    std::string text_;
    std::size_t used_ = 0;
};

}  // namespace

namespace {

// Inside a list string the solidus of the Base64 alphabet is escaped like any other.
void append_base64_impl(std::string& out, std::string_view bytes, bool escape_solidus) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Every alphabet character goes through here; the padding bypasses it, as '=' needs no escape.
    const auto put = [&](char c) {
        if (c == '/' && escape_solidus) out.push_back('\\');
        out.push_back(c);
    };
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four groups of six from the top: "Man" becomes "TWFu".
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills two characters and two leftover bytes fill three, with zero bits at
    // the low end; padding completes the group of four.
    if (rest == 1) {
        const unsigned v = byte(i) << 16;
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        put(kAlphabet[v >> 18]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
}

}  // namespace

// Leaves the solidus bare, unlike the byte strings written into a list.
void append_base64(std::string& out, std::string_view bytes) {
    append_base64_impl(out, bytes, false);
}

std::string dataset_to_json(const ResultSet& rows, const Regional& regional) {
    const int column_count = rows.column_count();
    const int row_count = rows.row_count();

    std::vector<Column> columns;
    columns.reserve(static_cast<std::size_t>(column_count));
    std::size_t row_width = 2;
    std::string key;
    for (int c = 0; c < column_count; ++c) {
        Kind kind{};
        if (!kind_of(rows.column_type(c), kind))
            throw Error("Exception",
                        "Cannot find type for field \"" + std::string(rows.column_name(c)) + "\"");
        key.clear();
        if (c > 0) key.push_back(',');
        json::append_list_string(key, rows.column_name(c));
        key.push_back(':');
        Column column{kind, key.size(), {}, {}};
        std::memcpy(column.key.data(), key.data(), std::min(key.size(), kKeyRoom));
        if (key.size() > kKeyRoom) column.long_key = key;
        const std::size_t first = row_count > 0 ? rows.bytes(0, c).size() : 0;
        row_width += key.size() + typical_width(kind, first);
        columns.push_back(std::move(column));
    }

    // Separators go into JSON strings, so escape them once (a solidus becomes \/).
    const auto escaped = [](const std::string& text) {
        std::string quoted;
        json::append_list_string(quoted, text);
        return quoted.substr(1, quoted.size() - 2);
    };
    const std::string decimal = escaped(regional.decimal_separator());
    const std::string date_sep = escaped(regional.date_separator());
    const std::string time_sep = escaped(regional.time_separator());
    const std::int64_t money_scale = rows.money_scale();

    Output out(2 + static_cast<std::size_t>(row_count) * row_width);
    std::string scratch;  // the kinds written by the appenders above
    char digits[64];      // a numeric's text, unless it is longer
    std::string long_digits;
    out.put("[");
    for (int r = 0; r < row_count; ++r) {
        out.put(r > 0 ? ",{" : "{");
        for (int c = 0; c < column_count; ++c) {
            const Column& column = columns[static_cast<std::size_t>(c)];
            const std::optional<std::string_view> value = rows.value_unchecked(r, c);
            const std::string_view raw = value.value_or(std::string_view{});
            // Room for the key and any value but those of the appenders and
            // long numerics, which go through put() on their own.
            char* p = out.room(kKeyRoom + column.key_size + json::list_string_room(raw.size()) +
                               json::kShortDecimalRoom);
            std::memcpy(p, column.key.data(), kKeyRoom);
            if (column.key_size > kKeyRoom) std::memcpy(p, column.long_key.data(), column.key_size);
            p += column.key_size;
            if (!value) {
                std::memcpy(p, kNull.data(), kNull.size());
                out.done(p + kNull.size());
                continue;
            }
            scratch.clear();
            switch (column.kind) {
                case Kind::text:
                    p = json::write_list_string(p, raw);
                    break;
                case Kind::text_fixed: {
                    std::string_view text = raw;
                    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
                    p = json::write_list_string(p, text);
                    break;
                }
                case Kind::jsonb:
                    p = json::write_list_string(p, pg::read_jsonb(raw));
                    break;
                case Kind::int2:
                    p = std::to_chars(p, p + 24, pg::read_int2(raw)).ptr;
                    break;
                case Kind::int4:
                    p = std::to_chars(p, p + 24, pg::read_int4(raw)).ptr;
                    break;
                case Kind::int8:
                    p = std::to_chars(p, p + 24, pg::read_int8(raw)).ptr;
                    break;
                case Kind::oid:
                    p = std::to_chars(p, p + 24, static_cast<std::uint32_t>(pg::read_int4(raw)))
                            .ptr;
                    break;
                case Kind::boolean: {
                    const bool yes = !raw.empty() && raw[0] != 0;
                    std::memcpy(p, yes ? "true" : "false", 5);
                    p += yes ? 4 : 5;
                    break;
                }
                case Kind::numeric: {
                    // As the nearest double; NaN and infinities become null.
                    const std::size_t room = pg::numeric_text_room(raw);
                    if (room > sizeof digits) long_digits.resize(room);
                    const pg::NumericText number = pg::write_numeric_text(
                        raw, room > sizeof digits ? long_digits.data() : digits);
                    if (number.plain) {
                        if (char* const end = json::write_short_decimal(
                                p, number.negative, number.whole, number.fraction)) {
                            p = end;
                            break;
                        }
                    }
                    json::append_decimal(scratch, number.text);
                    break;
                }
                case Kind::float4:
                    json::append_number(scratch, pg::read_float4(raw));
                    break;
                case Kind::float8:
                    json::append_number(scratch, pg::read_float8(raw));
                    break;
                case Kind::money:
                    scratch.push_back('"');
                    append_money(scratch, pg::read_money(raw), money_scale, decimal);
                    scratch.push_back('"');
                    break;
                case Kind::date: {
                    const std::int32_t days = pg::read_date(raw);
                    if (days == std::numeric_limits<std::int32_t>::max() ||
                        days == std::numeric_limits<std::int32_t>::min()) {
                        scratch += "null";  // 'infinity' has no calendar date
                        break;
                    }
                    const auto date = pg::civil_from_pg_days(days);
                    scratch.push_back('"');
                    append_2(scratch, date.day);
                    scratch += date_sep;
                    append_2(scratch, date.month);
                    scratch += date_sep;
                    append_4(scratch, date.year);
                    scratch.push_back('"');
                    break;
                }
                case Kind::time:
                    scratch.push_back('"');
                    append_time_of_day(scratch, pg::read_time(raw), time_sep);
                    scratch.push_back('"');
                    break;
                case Kind::timestamp: {
                    // timestamp: the stored wall-clock value; timestamptz: the
                    // stored instant, which is UTC, so the "Z" is true for both.
                    const std::int64_t micros = pg::read_timestamp(raw);
                    if (micros == std::numeric_limits<std::int64_t>::max() ||
                        micros == std::numeric_limits<std::int64_t>::min()) {
                        scratch += "null";
                        break;
                    }
                    append_timestamp(scratch, micros);
                    break;
                }
                case Kind::bytea:
                    scratch.push_back('"');
                    append_base64_impl(scratch, raw, true);
                    scratch.push_back('"');
                    break;
            }
            out.done(p);
            if (!scratch.empty()) out.put(scratch);
        }
        out.put("}");
    }
    out.put("]");
    return out.take();
}

}  // namespace dz::data
