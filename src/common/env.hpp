#pragma once
// Numeric settings from the environment.

#include <cstddef>
#include <limits>
#include <optional>

namespace dz {

// The whole number in environment variable `name`: nullopt when it is unset,
// empty, anything but decimal digits (no sign), or outside [min, max], so the
// caller's default applies.
[[nodiscard]] std::optional<std::size_t> env_number(
    const char* name, std::size_t min = 0,
    std::size_t max = std::numeric_limits<std::size_t>::max());

}  // namespace dz
