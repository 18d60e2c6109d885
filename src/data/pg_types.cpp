#include "data/pg_types.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/error.hpp"

namespace dz::data::pg {
namespace {

// Binary values arrive in network byte order.
template <typename T>
T read_be(std::string_view raw, const char* type_name) {
    if (raw.size() != sizeof(T)) {
        throw Error("EDatabaseError", std::string("Unexpected binary length for ") + type_name);
    }
    std::make_unsigned_t<T> value = 0;
    for (unsigned char byte : raw) {
        value = static_cast<std::make_unsigned_t<T>>((value << 8) | byte);
    }
    return static_cast<T>(value);
}

std::uint16_t be16_at(std::string_view raw, std::size_t offset) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(raw[offset]) << 8) |
                                      static_cast<unsigned char>(raw[offset + 1]));
}

}  // namespace

std::int16_t read_int2(std::string_view raw) { return read_be<std::int16_t>(raw, "int2"); }
std::int32_t read_int4(std::string_view raw) { return read_be<std::int32_t>(raw, "int4"); }
std::int64_t read_int8(std::string_view raw) { return read_be<std::int64_t>(raw, "int8"); }

float read_float4(std::string_view raw) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(read_be<std::int32_t>(raw, "float4")));
}

double read_float8(std::string_view raw) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(read_be<std::int64_t>(raw, "float8")));
}

// numeric: ndigits, weight, sign, dscale (each 16 bits), then ndigits base-10000
// digits; weight is the power of 10000 of the first digit.
namespace {

constexpr unsigned kPositive = 0x0000, kNegative = 0x4000, kNaN = 0xC000, kPinf = 0xD000,
                   kNinf = 0xF000;

// "00" to "99", two characters each.
constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// One base-10000 digit as four characters; a malformed one above 9999 gets a
// first character past '9', as it always did.
char* put_group(char* out, unsigned group) noexcept {
    if (group > 9999) {
        out[0] = static_cast<char>('0' + group / 1000);
        out[1] = static_cast<char>('0' + group / 100 % 10);
        out[2] = static_cast<char>('0' + group / 10 % 10);
        out[3] = static_cast<char>('0' + group % 10);
        return out + 4;
    }
    std::memcpy(out, &kPairs[std::size_t{2} * (group / 100)], 2);
    std::memcpy(out + 2, &kPairs[std::size_t{2} * (group % 100)], 2);
    return out + 4;
}

}  // namespace

std::size_t numeric_text_room(std::string_view raw) {
    if (raw.size() < 8) throw Error("EDatabaseError", "Unexpected binary length for numeric");
    const std::size_t ndigits = be16_at(raw, 0);
    const int weight = static_cast<std::int16_t>(be16_at(raw, 2));
    const unsigned sign = be16_at(raw, 4);
    const std::size_t dscale = be16_at(raw, 6);
    if (raw.size() != 8 + 2 * ndigits) {
        throw Error("EDatabaseError", "Unexpected binary length for numeric");
    }
    if (sign == kNaN || sign == kPinf || sign == kNinf) return 9;
    if (sign != kPositive && sign != kNegative) {
        throw Error("EDatabaseError", "Unexpected numeric sign");
    }
    // Sign and zeros, whole groups (or "0"), point, the fraction and the rest of its last group.
    return 4 + 4 * static_cast<std::size_t>(weight < 0 ? 1 : weight + 1) + 1 + dscale + 3;
}

NumericText write_numeric_text(std::string_view raw, char* buffer) noexcept {
    const int ndigits = be16_at(raw, 0);
    const int weight = static_cast<std::int16_t>(be16_at(raw, 2));
    const unsigned sign = be16_at(raw, 4);
    const int dscale = be16_at(raw, 6);
    const auto special = [buffer](std::string_view text) {
        std::memcpy(buffer, text.data(), text.size());
        NumericText number;
        number.text = std::string_view(buffer, text.size());
        return number;
    };
    if (sign == kNaN) return special("NaN");
    if (sign == kPinf) return special("Infinity");
    if (sign == kNinf) return special("-Infinity");
    unsigned largest = 0;
    const auto digit = [&](int i) -> unsigned {
        const unsigned d =
            (i >= 0 && i < ndigits) ? be16_at(raw, 8 + 2 * static_cast<std::size_t>(i)) : 0;
        largest = std::max(largest, d);
        return d;
    };

    // The whole part starts at buffer + 4: the leading zeros of its first
    // base-10000 digit and then the sign go in the bytes before.
    char* const whole = buffer + 4;
    char* out = whole;
    if (weight < 0) {
        *out++ = '0';
    } else {
        const unsigned first = digit(0);
        const int lead = first >= 1000 ? 0 : first >= 100 ? 1 : first >= 10 ? 2 : 3;
        out = put_group(whole - lead, first);
        for (int i = 1; i <= weight; ++i) out = put_group(out, digit(i));
    }
    const std::string_view whole_digits(whole, static_cast<std::size_t>(out - whole));
    std::string_view fraction_digits;
    if (dscale > 0) {
        *out++ = '.';
        char* const fraction = out;
        for (int i = weight + 1; out - fraction < dscale; ++i) out = put_group(out, digit(i));
        fraction_digits = std::string_view(fraction, static_cast<std::size_t>(dscale));
        out = fraction + dscale;
    }
    // "-0" cannot come from the store, but a negative zero with scale would read oddly.
    const auto zero = [](std::string_view digits) {
        return digits.find_first_not_of('0') == std::string_view::npos;
    };
    const bool negative = sign == kNegative && !(zero(whole_digits) && zero(fraction_digits));
    char* const start = negative ? whole - 1 : whole;
    if (negative) *start = '-';
    return NumericText{std::string_view(start, static_cast<std::size_t>(out - start)),
                       largest <= 9999, negative, whole_digits, fraction_digits};
}

std::string read_numeric_text(std::string_view raw) {
    const std::size_t room = numeric_text_room(raw);
    char small[64];
    std::string large;
    if (room > sizeof small) large.resize(room);
    return std::string(write_numeric_text(raw, room > sizeof small ? large.data() : small).text);
}

std::int32_t read_date(std::string_view raw) { return read_be<std::int32_t>(raw, "date"); }
std::int64_t read_time(std::string_view raw) { return read_be<std::int64_t>(raw, "time"); }
std::int64_t read_timestamp(std::string_view raw) {
    return read_be<std::int64_t>(raw, "timestamp");
}
std::int64_t read_money(std::string_view raw) { return read_be<std::int64_t>(raw, "money"); }

std::string_view read_jsonb(std::string_view raw) {
    if (raw.empty() || raw[0] != 1) throw Error("EDatabaseError", "Unexpected jsonb version");
    return raw.substr(1);
}

// Days-from-civil after Howard Hinnant's algorithm, shifted to the store's epoch.
namespace {
constexpr std::int32_t kUnixDaysAt2000 = 10957;
}

CivilDate civil_from_pg_days(std::int32_t days_since_2000) {
    const std::int64_t z = static_cast<std::int64_t>(days_since_2000) + kUnixDaysAt2000 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<unsigned>(m),
                     static_cast<unsigned>(d)};
}

std::int32_t pg_days_from_civil(int year, unsigned month, unsigned day) {
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int32_t>(era * 146097 + doe - 719468 - kUnixDaysAt2000);
}

}  // namespace dz::data::pg
