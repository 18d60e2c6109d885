#pragma once
// Byte-wise text helpers every layer shares. ASCII only: letters and blanks of
// other scripts are left alone, so no result ever depends on the locale.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dz {

// Spaces and tabs: HTTP's optional white space, and what settings and headers pad with.
inline constexpr std::string_view kBlanks = " \t";
// Blanks and line ends: what a value read from the store may be padded with.
inline constexpr std::string_view kWhiteSpace = " \t\r\n";

// The text without the bytes of `set` at either end (or at one end only).
[[nodiscard]] std::string_view trim(std::string_view text, std::string_view set = kBlanks) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text,
                                          std::string_view set = kBlanks) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text,
                                        std::string_view set = kBlanks) noexcept;

// The text without the control characters and spaces (every byte up to 0x20) at either end.
[[nodiscard]] std::string_view trim_controls(std::string_view text) noexcept;

[[nodiscard]] constexpr char to_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string to_lower(std::string_view text);

// Compares without an early exit, so the time taken does not tell where two
// texts first differ (only how long the longer one is).
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

// ASCII case-insensitive comparison.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool istarts_with(std::string_view text, std::string_view prefix) noexcept;

// The first `count` characters of a UTF-8 text, never cutting a character in two.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;

// One UTF-8 sequence at the start of a non-empty text: its code point, or
// nullopt when it is malformed, overlong, a surrogate or cut short; `length`
// counts the bytes read (for a fault, the lead and the continuations before it).
struct Utf8Step {
    std::optional<char32_t> cp;
    std::size_t length;
};
[[nodiscard]] Utf8Step next_utf8(std::string_view text) noexcept;

// Appends `digits` upper-case hexadecimal digits of value, most significant first.
void append_hex(std::string& out, std::uint64_t value, int digits);

// The value of one hexadecimal digit of either letter case, or -1.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text as one line of a log or the console: CR, LF and tab as \r, \n and
// \t, any other control character (C0, DEL, C1, U+2028, U+2029) as \xNN or
// \uNNNN, a byte that is no part of valid UTF-8 as \xNN; all else unchanged,
// so a value can never start a line of its own. Text with nothing to escape
// comes back as it is.
[[nodiscard]] std::string one_line(std::string_view text);
[[nodiscard]] bool needs_one_line_escape(std::string_view text) noexcept;

// Base64url (RFC 4648 section 5) without padding: what a token in a header carries.
[[nodiscard]] std::string base64url(std::string_view bytes);

// Percent-decodes a text strictly: every "%" starts an escape of two
// hexadecimal digits, or the text is refused (nullopt). "+" stays a plus.
[[nodiscard]] std::optional<std::string> percent_decode_strict(std::string_view text);

// Appends one code point as UTF-8 (one to four bytes; no check for surrogates).
void append_utf8(std::string& out, char32_t cp);

// The text PostgreSQL reads as an integer array ("{}", "{7}", "{1,-2,3}"), to
// bind to a statement that casts it (":ids::int8[]").
template <std::integral Integer>
[[nodiscard]] std::string integer_array_text(std::span<const Integer> values) {
    std::string text = "{";
    for (const Integer v : values) {
        if (text.size() > 1) text += ',';
        text += std::to_string(v);
    }
    text += '}';
    return text;
}

// A moment (Unix seconds; now when not given) in the process's local time,
// formatted by strftime (at most 63 bytes): local_time_text("%Y-%m-%d") is today.
[[nodiscard]] std::string local_time_text(const char* format, std::int64_t unix_seconds);
[[nodiscard]] std::string local_time_text(const char* format);

}  // namespace dz
