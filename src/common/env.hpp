#pragma once
// Settings from the environment (numbers and texts), and the cores the process
// may run on.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace dz {

// The whole number in environment variable `name`: nullopt when it is unset,
// empty, anything but decimal digits (no sign), or outside [min, max], so the
// caller's default applies.
[[nodiscard]] std::optional<std::size_t> env_number(
    const char* name, std::size_t min = 0,
    std::size_t max = std::numeric_limits<std::size_t>::max());

// The text of environment variable `name`, as it stands; empty when unset.
[[nodiscard]] std::string env_text(const char* name);

// The cores this process may run on (its CPU affinity, as taskset or a
// container's cpuset narrow it), 1 at least; all online cores when the
// affinity cannot be read.
[[nodiscard]] std::size_t usable_cores() noexcept;

}  // namespace dz
