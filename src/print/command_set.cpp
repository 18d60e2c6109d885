#include "print/command_set.hpp"

#include <array>

namespace dz::print {
namespace {

using namespace std::string_view_literals;

constexpr std::array<ModelInfo, 13> kModels = {{
    {0, Family::text, false, false, "ppTexto"},
    {1, Family::esc_pos, false, true, "ppEscPosEpson"},
    {2, Family::esc_bema, false, false, "ppEscBematech"},
    {3, Family::daruma, false, false, "ppEscDaruma"},
    {4, Family::esc_pos, false, false, "ppEscVox"},
    {5, Family::esc_pos, false, false, "ppEscDiebold"},
    {6, Family::esc_pos, false, true, "ppEscEpsonP2"},
    {7, Family::esc_pos, false, false, "ppCustomPos"},
    {8, Family::star, false, false, "ppEscPosStar"},
    {9, Family::esc_pos, false, false, "ppEscZJiang"},
    {10, Family::esc_pos, false, false, "ppEscGPrinter"},
    {11, Family::esc_pos, false, false, "ppEscDatecs"},
    {12, Family::text, true, false, "ppExterno"},
}};

constexpr char kEsc = '\x1B';

}  // namespace

ModelInfo model_from_number(int stored_number) noexcept {
    const int number = stored_number & 0xFF;
    if (number < static_cast<int>(kModels.size())) return kModels[static_cast<std::size_t>(number)];
    return {number, Family::text, false, false, "ppTexto"};
}

unsigned char esc_pos_mode(const FontState& state) noexcept {
    unsigned n = 0;
    if (state.condensed) n |= 1U;
    if (state.bold) n |= 8U;
    if (state.double_height) n |= 16U;
    if (state.expanded) n |= 32U;
    if (state.underline) n |= 128U;
    return static_cast<unsigned char>(n);
}

std::string switch_bytes(Family family, const FontState& after, FontFlag flag) {
    if (family == Family::text) return {};
    if (family == Family::esc_pos) return {kEsc, '!', static_cast<char>(esc_pos_mode(after))};
    switch (flag) {
        case FontFlag::bold:
            return {kEsc, after.bold ? 'E' : 'F'};
        case FontFlag::expanded:
            return {kEsc, 'W', after.expanded ? '\x01' : '\x00'};
        case FontFlag::condensed:
            if (family == Family::star) {
                // Font B is the narrow font of Star line mode.
                return {kEsc, '\x1E', 'F', after.condensed ? '\x01' : '\x00'};
            }
            return {after.condensed ? '\x0F' : '\x12'};  // SI / DC2
    }
    return {};
}

std::string_view init_bytes(Family family) noexcept {
    switch (family) {
        case Family::esc_pos:
            return "\x1B\x32\x1B\x74\x02"sv;  // default line spacing, table PC850
        case Family::star:
            return "\x1B\x1D\x74\x04"sv;  // code page 858 (850 plus the euro sign)
        default:
            // Bematech and Daruma keep the code page configured in the printer.
            return {};
    }
}

std::string_view cut_bytes(Family family) noexcept {
    switch (family) {
        case Family::esc_pos:
            return "\x1D\x56\x00"sv;
        case Family::esc_bema:
            return "\x1Bw"sv;
        case Family::daruma:
            return "\x1Bm"sv;
        case Family::star:
            return "\x1B\x64\x00"sv;
        case Family::text:
            return {};
    }
    return {};
}

}  // namespace dz::print
