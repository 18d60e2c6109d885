// The text cipher on any bytes. Deciphering either raises the conversion error
// or yields one character per hexadecimal pair; enciphering yields upper-case
// hexadecimal of 2 + 2n digits for n 16-bit codes, and every text whose
// characters have codes 1 to 254 comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "data/UFuncoes.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kKey =
    "UJZDE8GXD6NCF10EPF91DHODZDOC9IS0J8HT9LGMXG9EDN581U33XTPLPFT "
    "75V2SEH60KVJ50CE9UVW53EFR4EDT2SYWB";

// Code points of well-formed UTF-8 (shortest form, no surrogates), or false.
bool utf8_code_points(std::string_view text, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            n = 1, cp = b;
        } else if ((b & 0xE0U) == 0xC0U) {
            n = 2, cp = b & 0x1FU;
        } else if ((b & 0xF0U) == 0xE0U) {
            n = 3, cp = b & 0x0FU;
        } else if ((b & 0xF8U) == 0xF0U) {
            n = 4, cp = b & 0x07U;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0U) != 0x80U) return false;
            cp = (cp << 6U) | (c & 0x3FU);
        }
        constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

bool upper_hex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        dz::data::install_cipher_key(kKey);
        return true;
    }();
    (void)installed;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Deciphering anything: a conversion error, or one character per pair.
    try {
        const std::string plain = dz::data::CifrarTexto("D", input);
        std::u32string cps;
        FUZZ_CHECK(utf8_code_points(plain, cps));
        // The starting byte, then pairs while a whole pair or a last lone digit remains.
        std::size_t pairs = 0;
        if (!input.empty()) {
            FUZZ_CHECK(input.size() >= 3);
            std::size_t pos = 2;
            do {
                ++pairs;
                pos += 2;
            } while (pos + 1 < input.size());
        }
        FUZZ_CHECK(cps.size() == pairs);
        for (const char32_t cp : cps) FUZZ_CHECK(cp <= 509);
    } catch (const dz::ConvertError&) {
        FUZZ_CHECK(!input.empty());
    }

    // Other modes give nothing, whatever the text.
    FUZZ_CHECK(dz::data::CifrarTexto("c", input).empty());
    FUZZ_CHECK(dz::data::CifrarTexto("", input).empty());

    // Enciphering: shape always; the round trip for codes 1 to 254.
    const std::string cipher = dz::data::CifrarTexto("C", input);
    FUZZ_CHECK(upper_hex(cipher));
    std::u32string cps;
    if (!utf8_code_points(input, cps)) return 0;
    std::size_t units = 0;
    bool in_range = true;
    for (const char32_t cp : cps) {
        units += cp >= 0x10000 ? 2 : 1;
        in_range = in_range && cp >= 1 && cp <= 254;
    }
    FUZZ_CHECK(cipher.size() == (units == 0 ? 0 : 2 + 2 * units));
    if (in_range) FUZZ_CHECK(dz::data::CifrarTexto("D", cipher) == input);
    return 0;
}
