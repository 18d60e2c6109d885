/*
 * Turns text into integers by checking the form first and the size second. is_integer_text settles
 * the grammar, to_integer leaves overflow to from_chars, and the public functions differ in width
 * and in answering a refusal with nullopt or a ConvertError.
 */
#include "common/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "common/error.hpp"

namespace dz {

namespace {

template <class Int>
std::optional<Int> to_integer(std::string_view text) noexcept {
    // Past this check at least one digit exists, so front() is valid, and "+-5" is already refused
    // before the '+' is dropped.
    if (!is_integer_text(text)) return std::nullopt;
    // from_chars reads a '-' itself but not a '+'.
    if (text.front() == '+') text.remove_prefix(1);
    Int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With the form settled, this refuses by size: 2147483648 is out of range for int32, while
    // -2147483648 fits.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool is_integer_text(std::string_view text) noexcept {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int32_t> to_int32(std::string_view text) noexcept {
    return to_integer<std::int32_t>(text);
}

std::optional<std::int64_t> to_int64(std::string_view text) noexcept {
    return to_integer<std::int64_t>(text);
}

void throw_not_integer(std::string_view shown) {
    throw ConvertError("'" + std::string(shown) + "' is not a valid integer value");
}

std::int32_t parse_int32(std::string_view text) {
    const auto value = to_int32(text);
    if (!value) throw_not_integer(text);
    return *value;
}

}  // namespace dz
