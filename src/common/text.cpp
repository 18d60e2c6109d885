/*
 * Trims, compares, decodes and encodes text byte by byte, without state shared between calls. The
 * trimming functions and utf8_prefix return views into the caller's bytes, which must outlive
 * them; the functions that build new text return or append to strings. Log escaping combines
 * several helpers: one_line first scans for bytes that might need work, then walks the text with
 * next_utf8 and writes escapes through append_hex.
 */
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <ctime>

namespace dz {

std::string_view trim(std::string_view text, std::string_view set) noexcept {
    return trim_end(trim_start(text, set), set);
}

std::string_view trim_start(std::string_view text, std::string_view set) noexcept {
    const auto first = text.find_first_not_of(set);
    // Text made up wholly of `set` gives npos, which substr would answer with an exception, ending
    // the process in a noexcept function.
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_end(std::string_view text, std::string_view set) noexcept {
    const auto last = text.find_last_not_of(set);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view trim_controls(std::string_view text) noexcept {
    // The cast matters where char is signed: bytes of UTF-8 sequences would be negative and be
    // trimmed as blanks.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    // The sizes must be compared first, because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return to_lower(x) == to_lower(y);
           });
}

bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Each round takes one byte and the continuation bytes (10xxxxxx) after it, so two characters of
// "aéb" are three bytes. The text is not validated.
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
    std::size_t pos = 0;
    for (std::size_t n = 0; pos < text.size() && n < count; ++n) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0U) == 0x80U) ++pos;
    }
    return text.substr(0, pos);
}

// Collects the payload bits of the lead byte, then six from each continuation: E2 82 AC gives 0x2,
// 0x82, then 0x20AC with length 3. The length is at least 1 even for a fault, so a caller's loop
// advances.
Utf8Step next_utf8(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80U) return {lead, 1};
    std::size_t extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. Anything below it is overlong: C0 AF
    // decodes to 0x2F, under 0x80, and is refused.
    char32_t min = 0;
    if ((lead & 0xE0U) == 0xC0U) {
        extra = 1, cp = lead & 0x1FU, min = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
        extra = 2, cp = lead & 0x0FU, min = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
        extra = 3, cp = lead & 0x07U, min = 0x10000;
    } else {
        // A continuation byte without a lead, or a lead of F8 and above, is consumed alone.
        return {std::nullopt, 1};
    }
    std::size_t i = 1;
    for (; i <= extra; ++i) {
        if (i >= text.size()) return {std::nullopt, i};
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0U) != 0x80U) return {std::nullopt, i};  // that byte starts the next step
        cp = (cp << 6U) | (c & 0x3FU);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, i};
    return {cp, i};
}

// The branches hold up to 7, 11, 16 and 21 bits; 0xE9 becomes C3 A9. The range is not checked, so
// the caller must pass at most 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    } else {
        out.push_back(static_cast<char>(0xF0U | (cp >> 18U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    }
}

namespace {

bool is_line_breaking(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

// Digits above the requested count are dropped: 0x1AB with 2 digits gives "AB". `digits` must not
// exceed 16, or the shift would reach the width of value.
void append_hex(std::string& out, std::uint64_t value, int digits) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kHex[(value >> static_cast<unsigned>(shift)) & 0xFU]);
}

// True means only that a closer look is needed: "é" returns true, yet one_line leaves it
// unchanged.
bool needs_one_line_escape(std::string_view text) noexcept {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) return true;  // a control byte, or UTF-8 to look into
    }
    return false;
}

std::string one_line(std::string_view text) {
    if (!needs_one_line_escape(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = next_utf8(text.substr(i));
        if (!step.cp) {
            // The bytes of a malformed sequence are escaped one by one, so the original bytes can
            // be read back from the log.
            for (std::size_t k = 0; k < step.length; ++k)
                append_hex(out.append("\\x"), static_cast<unsigned char>(text[i + k]), 2);
        } else if (*step.cp == '\r') {
            out += "\\r";
        } else if (*step.cp == '\n') {
            out += "\\n";
        } else if (*step.cp == '\t') {
            out += "\\t";
        } else if (*step.cp < 0x80 && is_line_breaking(*step.cp)) {
            append_hex(out.append("\\x"), *step.cp, 2);
        } else if (is_line_breaking(*step.cp)) {
            append_hex(out.append("\\u"), *step.cp, 4);
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // The length difference is recorded up front because the shorter text is padded with zeros
    // below; otherwise "a" would equal "a" followed by a zero byte.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
        diff |= x ^ y;
    }
    return diff == 0;
}

std::string base64url(std::string_view bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16U) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8U) |
                                std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        for (const unsigned shift : {18U, 12U, 6U, 0U}) out += kAlphabet[(v >> shift) & 0x3FU];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two leftover bytes go to the top of the 24-bit group, and only characters
        // carrying their bits are written: a lone FF becomes "_w".
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16U;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8U;
        out += kAlphabet[(v >> 18U) & 0x3FU];
        out += kAlphabet[(v >> 12U) & 0x3FU];
        if (rest == 2) out += kAlphabet[(v >> 6U) & 0x3FU];
    }
    return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        const int hi = hex_digit_value(text[i + 1]);
        const int lo = hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes the whole escape. Decoded bytes are not scanned
        // again, so "%2541" yields "%41".
        i += 2;
    }
    return out;
}

std::string local_time_text(const char* format, std::int64_t unix_seconds) {
    const auto at = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // Fills this call's own struct, whereas localtime would share one between threads.
    localtime_r(&at, &local);
    std::array<char, 64> text{};
    // strftime returns 0 when the result and its terminator do not fit in 64 bytes, so the caller
    // then gets an empty string.
    const std::size_t n = std::strftime(text.data(), text.size(), format, &local);
    return {text.data(), n};
}

std::string local_time_text(const char* format) {
    return local_time_text(format, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace dz
