#pragma once
// Code page 850 from a fixed table of our own, so the bytes a printer receives
// never depend on the process locale.

#include <string>
#include <string_view>

namespace dz::print {

// UTF-8 text to code page 850 bytes. ASCII (control bytes and NUL included)
// passes unchanged; a character the code page lacks, or a malformed UTF-8
// sequence, becomes "?".
[[nodiscard]] std::string utf8_to_cp850(std::string_view text);

// One code page 850 byte back to UTF-8 (bytes below 0x80 are themselves).
void append_cp850_as_utf8(std::string& out, unsigned char byte);
[[nodiscard]] std::string cp850_to_utf8(std::string_view bytes);

}  // namespace dz::print
