#pragma once
// Printer models and their command sets: how a stored model number selects the
// bytes for the font switches, the initialisation and the cut.

#include <cstdint>
#include <string>
#include <string_view>

namespace dz::print {

// The model numbers kept in the store (only their low 8 bits count).
enum class Modelo : std::uint8_t {
    ppTexto = 0,
    ppEscPosEpson = 1,
    ppEscBematech = 2,
    ppEscDaruma = 3,
    ppEscVox = 4,
    ppEscDiebold = 5,
    ppEscEpsonP2 = 6,
    ppCustomPos = 7,
    ppEscPosStar = 8,
    ppEscZJiang = 9,
    ppEscGPrinter = 10,
    ppEscDatecs = 11,
    ppExterno = 12,
};

// The command languages behind the models. Several makers speak ESC/POS as
// Epson publishes it; the others get their own font, cut and set-up bytes.
enum class Family : std::uint8_t {
    text,      // no control bytes at all
    esc_pos,   // ESC ! n, GS V 0, ESC 2 + ESC t 2
    esc_bema,  // ESC E/F, ESC W n, SI/DC2, ESC w (full cut)
    daruma,    // ESC E/F, ESC W n, SI/DC2, ESC m (cut)
    star,      // Star line mode: ESC E/F, ESC W n, ESC RS F n, ESC d 0, ESC GS t 4
};

struct ModelInfo {
    int number;  // 0..255, the stored number's low 8 bits
    Family family;
    bool external;  // model 12: needs an attached model, which never exists
    // Epson's own models answer GS ( H (the process ID at a job's end); the
    // other makers' ESC/POS may print its bytes instead, so they are not asked.
    bool process_id;
    std::string_view name;
};

// Only the low 8 bits of the stored number count; 13..255 print as plain text.
[[nodiscard]] ModelInfo model_from_number(int stored_number) noexcept;

struct FontState {
    bool bold = false;
    bool expanded = false;
    bool condensed = false;
    bool underline = false;
    bool double_height = false;

    friend bool operator==(const FontState&, const FontState&) = default;
};

enum class FontFlag : std::uint8_t { bold, expanded, condensed };

// The ESC ! n value for a font state: 1 condensed, 8 bold, 16 double height,
// 32 expanded, 128 underline.
[[nodiscard]] unsigned char esc_pos_mode(const FontState& state) noexcept;

// Bytes a switch tag sends: `after` is the state once the tag has acted and
// `flag` the flag it touched.
[[nodiscard]] std::string switch_bytes(Family family, const FontState& after, FontFlag flag);

// Bytes put in front of a job (unless the job already holds them).
[[nodiscard]] std::string_view init_bytes(Family family) noexcept;

// The full cut after the feed lines; empty for plain text.
[[nodiscard]] std::string_view cut_bytes(Family family) noexcept;

}  // namespace dz::print
