#include "print/machine_name.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

namespace dz::print {
namespace {

// Trims what the back office's trim removes: spaces and control characters.
std::string trim(std::string_view text) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string NomeComputador() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    std::string_view name(buffer.data());
    name = name.substr(0, name.find('.'));
    return trim(lower(std::string(name)));
}

std::string LimparNomeMaquina(std::string_view pNome) {
    std::string name(pNome);
    for (const char c : {'.', '(', ')', '/', '-', ':', '>'}) {
        name.erase(std::remove(name.begin(), name.end(), c), name.end());
        name = trim(name);
    }
    return name;
}

std::string NomeMaquina() { return LimparNomeMaquina(NomeComputador()); }

}  // namespace dz::print
