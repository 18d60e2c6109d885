#pragma once
// The one integer grammar every layer reads: an optional single '+' or '-',
// then one or more ASCII digits, and nothing before, between or after.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dz {

// Whether the text follows the grammar, whatever its size.
[[nodiscard]] bool is_integer_text(std::string_view text) noexcept;

// The value of a text that follows the grammar and fits the type; nullopt otherwise.
[[nodiscard]] std::optional<std::int32_t> to_int32(std::string_view text) noexcept;
[[nodiscard]] std::optional<std::int64_t> to_int64(std::string_view text) noexcept;

// ConvertError "'<shown>' is not a valid integer value".
[[noreturn]] void throw_not_integer(std::string_view shown);

// As to_int32, raising that ConvertError for a text it refuses.
[[nodiscard]] std::int32_t parse_int32(std::string_view text);

}  // namespace dz
