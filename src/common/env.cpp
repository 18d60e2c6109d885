#include "common/env.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace dz {

std::optional<std::size_t> env_number(const char* name, std::size_t min, std::size_t max) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || ec != std::errc{} || end != view.data() + view.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace dz
