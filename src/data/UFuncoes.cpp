#include "data/UFuncoes.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "data/regional.hpp"

namespace dz::data {

namespace {

// ---- UTF-8 ---------------------------------------------------------------

// Decodes UTF-8 into code points. A byte that does not start a well-formed
// sequence stands for the code point of the same value (Latin-1), so no input
// is ever refused and legacy 8-bit text keeps its character codes.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = next_utf8(text.substr(i));
        if (step.cp) {
            out.push_back(*step.cp);
            i += step.length;
        } else {
            out.push_back(static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (const char32_t cp : cps) {
        append_utf8(out, cp);
    }
    return out;
}

// The 16-bit character codes the devices encipher: code points beyond the
// basic plane become their two surrogate halves.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
    std::vector<std::uint16_t> units;
    for (const char32_t cp : decode_utf8(text)) {
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800U + (v >> 10U)));
            units.push_back(static_cast<std::uint16_t>(0xDC00U + (v & 0x3FFU)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return units;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number in the regional form: blanks around, optional sign,
// digits with at most one decimal separator, optional exponent. No thousands
// separators. Nothing when the text is not such a number.
std::optional<double> read_number(std::string_view text, char decimal_separator) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    std::string normal;  // the same number in the C form for from_chars
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') {
            normal.push_back('-');
        }
        ++i;
    }
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        normal.push_back(text[i++]);
        ++digits;
    }
    if (i < text.size() && text[i] == decimal_separator) {
        normal.push_back('.');
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            normal.push_back(text[i++]);
            ++digits;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        normal.push_back('e');
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            normal.push_back(text[i++]);
        }
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            normal.push_back(text[i++]);
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return std::nullopt;
        }
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (ec != std::errc{} || end != normal.data() + normal.size()) {
        return std::nullopt;  // overflow counts as unreadable, hence 0
    }
    return value;
}

// ---- cipher key ------------------------------------------------------------

using CipherKey = std::array<std::uint8_t, kCipherKeyLength>;

// Readers load the pointer without a lock. Installed keys are kept until the
// process ends, so a reader never sees a key freed under it.
std::atomic<const CipherKey*> g_key{nullptr};
std::mutex g_key_mutex;
std::vector<std::unique_ptr<const CipherKey>>& key_store() {
    static std::vector<std::unique_ptr<const CipherKey>> store;
    return store;
}

void install_key_locked(std::string_view key) {
    if (auto problem = cipher_key_problem(key)) {
        throw std::invalid_argument(*problem);
    }
    auto k = std::make_unique<CipherKey>();
    for (std::size_t i = 0; i < kCipherKeyLength; ++i) {
        (*k)[i] = static_cast<std::uint8_t>(key[i]);
    }
    g_key.store(k.get(), std::memory_order_release);
    key_store().push_back(std::move(k));
}

void install_from_environment_locked() {
    const std::string name(kCipherKeyVariable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        throw Error("EConfigError", "the setting " + name +
                                        " is not set; it must hold the 94-character cipher key "
                                        "shared with the devices");
    }
    if (auto problem = cipher_key_problem(value)) {
        throw Error("EConfigError", "the setting " + name + " is malformed: " + *problem);
    }
    install_key_locked(value);
}

const CipherKey& current_key() {
    if (const CipherKey* key = g_key.load(std::memory_order_acquire)) {
        return *key;
    }
    const std::lock_guard lock(g_key_mutex);
    if (g_key.load(std::memory_order_acquire) == nullptr) {
        install_from_environment_locked();
    }
    return *g_key.load(std::memory_order_acquire);
}

// ---- cipher ------------------------------------------------------------------

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

void append_hex_byte(std::string& out, unsigned value) {
    out.push_back(kHexDigits[(value >> 4U) & 0xFU]);
    out.push_back(kHexDigits[value & 0xFU]);
}

// One to two hexadecimal digits, either letter case; anything else (the empty
// text included) is a conversion error.
unsigned read_hex(std::string_view digits) {
    unsigned value = 0;
    const auto* first = digits.data();
    const auto* last = digits.data() + digits.size();
    const auto [end, ec] = std::from_chars(first, last, value, 16);
    if (digits.empty() || ec != std::errc{} || end != last || digits.front() == '+' ||
        digits.front() == '-') {
        throw ConvertError("'" + std::string(digits) + "' is not a valid hexadecimal number");
    }
    return value;
}

unsigned random_start() {
    // A fresh value from the system's random source for each enciphering; a
    // clock seed would repeat for texts enciphered within one clock tick.
    thread_local std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    return byte(device);
}

std::size_t next_key_position(std::size_t k) { return k < kCipherKeyLength ? k + 1 : 1; }

std::string encipher(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const CipherKey& key = current_key();
    const auto units = utf16_units(text);
    std::string out;
    out.reserve(2 + 2 * units.size());
    unsigned s = random_start();
    append_hex_byte(out, s);
    std::size_t k = 0;
    for (const std::uint16_t p : units) {
        unsigned v = (p + s) % 255U;
        k = next_key_position(k);
        v ^= key[k - 1];
        append_hex_byte(out, v);
        s = v;
    }
    return out;
}

std::string decipher(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const CipherKey& key = current_key();
    unsigned s = read_hex(text.substr(0, 2));
    std::size_t k = 0;
    std::size_t pos = 2;  // zero-based: the first pair after the starting byte
    std::u32string plain;
    do {
        const unsigned b = read_hex(pos < text.size() ? text.substr(pos, 2) : std::string_view{});
        k = next_key_position(k);
        const unsigned t = b ^ key[k - 1];
        plain.push_back(static_cast<char32_t>(s < t ? t - s : t + 255U - s));
        s = b;
        pos += 2;
    } while (pos + 1 < text.size());  // one-based: while the position is below the length
    return encode_utf8(plain);
}

}  // namespace

// ---- public ----------------------------------------------------------------------

namespace {

std::string zeros_for(std::string_view pValor, int pTamanho, std::optional<double> number) {
    const std::size_t width = pTamanho > 0 ? static_cast<std::size_t>(pTamanho) : 0;
    const double value = number.value_or(0.0);
    const double rounded = std::round(value);  // half away from zero
    // Beyond the 64-bit range the number has no whole-number text: fall back
    // to the value's own text.
    if (!(std::fabs(rounded) < 9.2e18)) {
        auto cps = decode_utf8(pValor);
        if (cps.size() > 255) {
            cps.resize(255);
        }
        if (cps.size() > width) {
            return encode_utf8(std::u32string_view(cps).substr(cps.size() - width));
        }
        return std::string(width - cps.size(), '0') + encode_utf8(cps);
    }
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                         static_cast<std::int64_t>(rounded));
    std::string digits(buffer.data(), ec == std::errc{} ? end : buffer.data());
    if (digits.size() > width) {
        return {};
    }
    return std::string(width - digits.size(), '0') + digits;
}

}  // namespace

std::string ZerosAEsquerda(std::string_view pValor, int pTamanho) {
    return zeros_for(pValor, pTamanho, regional().parse_number(pValor));
}

std::string ZerosAEsquerda(std::string_view pValor, int pTamanho, char decimal_separator) {
    return zeros_for(pValor, pTamanho, read_number(pValor, decimal_separator));
}

std::string PreencherAEsquerda(std::string_view pTexto, int pTamanho, char32_t pCaractere) {
    const std::size_t width = pTamanho > 0 ? static_cast<std::size_t>(pTamanho) : 0;
    auto cps = decode_utf8(pTexto);
    if (cps.size() < width) {
        cps.insert(cps.begin(), width - cps.size(), pCaractere);
    } else {
        cps.resize(width);
    }
    return encode_utf8(cps);
}

std::string CifrarTexto(std::string_view pModo, std::string_view pTexto) {
    if (pModo == "C") {
        return encipher(pTexto);
    }
    if (pModo == "D") {
        return decipher(pTexto);
    }
    return {};
}

std::optional<std::string> cipher_key_problem(std::string_view key) {
    if (key.size() != kCipherKeyLength) {
        return "the cipher key must have " + std::to_string(kCipherKeyLength) +
               " characters, not " + std::to_string(key.size());
    }
    std::size_t blanks = 0;
    for (const char c : key) {
        if (c == ' ') {
            ++blanks;
        } else if (!((c >= 'A' && c <= 'Z') || is_digit(c))) {
            return std::string(
                "the cipher key may hold only the letters A-Z, the digits 0-9 and "
                "one blank");
        }
    }
    if (blanks != 1) {
        return "the cipher key must hold exactly one blank, not " + std::to_string(blanks);
    }
    return std::nullopt;
}

void install_cipher_key(std::string_view key) {
    const std::lock_guard lock(g_key_mutex);
    install_key_locked(key);
}

void install_cipher_key_from_environment() {
    const std::lock_guard lock(g_key_mutex);
    install_from_environment_locked();
}

}  // namespace dz::data
