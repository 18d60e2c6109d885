#include "data/pg_types.hpp"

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
std::string read_numeric_text(std::string_view raw) {
    if (raw.size() < 8) throw Error("EDatabaseError", "Unexpected binary length for numeric");
    const int ndigits = be16_at(raw, 0);
    const int weight = static_cast<std::int16_t>(be16_at(raw, 2));
    const unsigned sign = be16_at(raw, 4);
    const int dscale = be16_at(raw, 6);
    if (raw.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) {
        throw Error("EDatabaseError", "Unexpected binary length for numeric");
    }
    constexpr unsigned kPositive = 0x0000, kNegative = 0x4000, kNaN = 0xC000, kPinf = 0xD000,
                       kNinf = 0xF000;
    if (sign == kNaN) return "NaN";
    if (sign == kPinf) return "Infinity";
    if (sign == kNinf) return "-Infinity";
    if (sign != kPositive && sign != kNegative) {
        throw Error("EDatabaseError", "Unexpected numeric sign");
    }
    auto digit = [&](int i) -> int {
        return (i >= 0 && i < ndigits) ? be16_at(raw, 8 + 2 * static_cast<std::size_t>(i)) : 0;
    };

    std::string out;
    if (sign == kNegative) out += '-';
    // Integer part: base-10000 digits 0..weight.
    if (weight < 0) {
        out += '0';
    } else {
        for (int i = 0; i <= weight; ++i) {
            char group[5];
            const int d = digit(i);
            group[0] = static_cast<char>('0' + d / 1000);
            group[1] = static_cast<char>('0' + d / 100 % 10);
            group[2] = static_cast<char>('0' + d / 10 % 10);
            group[3] = static_cast<char>('0' + d % 10);
            group[4] = '\0';
            if (i == 0) {
                const char* p = group;
                while (*p == '0' && p[1] != '\0') ++p;
                out += p;
            } else {
                out.append(group, 4);
            }
        }
    }
    if (dscale > 0) {
        out += '.';
        std::string frac;
        for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i) {
            const int d = digit(i);
            frac += static_cast<char>('0' + d / 1000);
            frac += static_cast<char>('0' + d / 100 % 10);
            frac += static_cast<char>('0' + d / 10 % 10);
            frac += static_cast<char>('0' + d % 10);
        }
        frac.resize(static_cast<std::size_t>(dscale));
        out += frac;
    }
    // "-0" cannot come from the store, but a negative zero with scale would read oddly.
    if (out.size() > 1 && out[0] == '-' && out.find_first_not_of("0.", 1) == std::string::npos) {
        out.erase(0, 1);
    }
    return out;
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
