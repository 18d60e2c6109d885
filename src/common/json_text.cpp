#include "common/json_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dz::json {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// The letter after the backslash for each byte a list string escapes; 0: none.
constexpr std::array<char, 256> kListEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// The top bit of each byte of word that may need an escape: " \ / or a byte
// below 0x0E (the control characters that are not escaped come back too, and
// the table sorts them out). Exact for the lowest flagged byte.
std::uint64_t escape_candidates(std::uint64_t word) noexcept {
    const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\')) | zero(word ^ (kOnes * '/')) |
           ((word - kOnes * 0x0E) & ~word & kHighs);
}

}  // namespace

char* write_list_string(char* dst, std::string_view text) noexcept {
    *dst++ = '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: copied whole, then the pointers move up to the
        // first byte that may need an escape. The room allows the blind copies.
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            std::memcpy(dst, &word, 8);
            const std::uint64_t found = escape_candidates(word);
            if (found == 0) {
                p += 8;
                dst += 8;
                continue;
            }
            const auto skip = static_cast<std::size_t>(std::countr_zero(found) / 8);
            p += skip;
            dst += skip;
            const char letter = kListEscapes[static_cast<unsigned char>(*p)];
            if (letter != 0) {
                *dst++ = '\\';
                *dst++ = letter;
            } else {
                *dst++ = *p;
            }
            ++p;
        }
    }
    for (; p != end; ++p) {
        const char letter = kListEscapes[static_cast<unsigned char>(*p)];
        if (letter != 0) {
            *dst++ = '\\';
            *dst++ = letter;
        } else {
            *dst++ = *p;
        }
    }
    *dst++ = '"';
    return dst;
}

void append_list_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.resize(start + list_string_room(text.size()));
    char* const end = write_list_string(out.data() + start, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
static std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

void append_object_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // Request text can hold bytes that are not UTF-8; the devices' JSON
            // readers refuse those, so each bad byte becomes U+FFFD.
            const std::size_t n = utf8_sequence(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(text.substr(i, n));
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHexLower[u >> 4]);
                    out.push_back(kHexLower[u & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void append_general(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NAN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-INF" : "INF";
        return;
    }
    if (value == 0.0) {
        out.push_back('0');
        return;
    }
    // Round to 15 significant digits first; the layout follows the rounded value.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    std::string digits;
    digits.reserve(15);
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent < 15) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (n <= exponent + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        } else {
            const std::size_t whole = static_cast<std::size_t>(exponent) + 1;  // exponent >= 0 here
            out.append(digits, 0, whole);
            out.push_back('.');
            out.append(digits, whole);
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('E');
    out += std::to_string(exponent);
}

std::string general(double value) {
    std::string out;
    append_general(out, value);
    return out;
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_general(out, value);
}

namespace {

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

char* write_short_decimal(char* dst, bool negative, std::string_view whole,
                          std::string_view fraction) noexcept {
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    const auto copy = [&dst](std::string_view digits) {
        std::memcpy(dst, digits.data(), digits.size());
        dst += digits.size();
    };
    if (whole.size() > 1 && whole.front() == '0') return nullptr;
    if (whole == "0") {
        const auto zeros = fraction.find_first_not_of('0');
        if (zeros == std::string_view::npos) {  // zero, whatever its sign
            *dst++ = '0';
            return dst;
        }
        // 1E-5 and up, 15 significant digits at most: fixed notation.
        if (zeros > 4 || fraction.size() - zeros > 15) return nullptr;
        if (negative) *dst++ = '-';
        copy("0.");
        copy(fraction);
        return dst;
    }
    if (whole.size() + fraction.size() > 15) return nullptr;
    if (negative) *dst++ = '-';
    copy(whole);
    if (!fraction.empty()) {
        *dst++ = '.';
        copy(fraction);
    }
    return dst;
}

void append_decimal(std::string& out, std::string_view text) {
    std::string_view rest = text;
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative) rest.remove_prefix(1);
    const auto point = rest.find('.');
    const std::string_view whole = rest.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : rest.substr(point + 1);
    if (!whole.empty() && all_digits(whole) && all_digits(fraction) &&
        (point == std::string_view::npos || !fraction.empty())) {
        const std::size_t start = out.size();
        out.resize(start + kShortDecimalRoom);
        if (char* const end = write_short_decimal(out.data() + start, negative, whole, fraction)) {
            out.resize(static_cast<std::size_t>(end - out.data()));
            return;
        }
        out.resize(start);
    }
    double value = std::numeric_limits<double>::quiet_NaN();
    std::from_chars(text.data(), text.data() + text.size(), value);
    append_number(out, value);
}

void ObjectWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

ObjectWriter& ObjectWriter::begin_object() {
    separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

ObjectWriter& ObjectWriter::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

ObjectWriter& ObjectWriter::begin_array() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

ObjectWriter& ObjectWriter::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

ObjectWriter& ObjectWriter::key(std::string_view name) {
    separate();
    append_object_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

ObjectWriter& ObjectWriter::string(std::string_view text) {
    separate();
    append_object_string(out_, text);
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

ObjectWriter& ObjectWriter::number(double value) {
    separate();
    append_number(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

}  // namespace dz::json
