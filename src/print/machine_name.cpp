#include "print/machine_name.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "common/text.hpp"

namespace dz::print {
namespace {

// What the back office's trim removes: spaces and control characters.
std::string trim_name(std::string_view text) { return std::string(trim_controls(text)); }

}  // namespace

std::string NomeComputador() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    std::string_view name(buffer.data());
    name = name.substr(0, name.find('.'));
    return trim_name(to_lower(name));
}

std::string LimparNomeMaquina(std::string_view pNome) {
    std::string name(pNome);
    for (const char c : {'.', '(', ')', '/', '-', ':', '>'}) {
        name.erase(std::remove(name.begin(), name.end(), c), name.end());
        name = trim_name(name);
    }
    return name;
}

std::string NomeMaquina() { return LimparNomeMaquina(NomeComputador()); }

}  // namespace dz::print
