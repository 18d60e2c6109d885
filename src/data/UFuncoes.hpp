#pragma once
// Shared text helpers: fixed-width code texts, left padding and the reversible
// text cipher shared with the devices and the settings file.
//
// Texts are UTF-8. A "character" is one Unicode code point; the cipher works on
// 16-bit character codes (UTF-16 code units), as the devices do.

#include <optional>
#include <string>
#include <string_view>

namespace dz::data {

// The value read as a decimal number (decimal separator of the regional
// settings; unreadable text counts as 0), rounded half away from zero and
// left-filled with "0" to pTamanho characters; the empty text when the number
// needs more than pTamanho characters. Never throws.
std::string ZerosAEsquerda(std::string_view pValor, int pTamanho);
// The same with an explicit decimal separator.
std::string ZerosAEsquerda(std::string_view pValor, int pTamanho, char decimal_separator);

// pTexto left-filled with pCaractere to pTamanho characters, or its first
// pTamanho characters when it is longer.
std::string PreencherAEsquerda(std::string_view pTexto, int pTamanho, char32_t pCaractere);

// pModo "C" enciphers, "D" deciphers, any other mode gives the empty text.
// Ciphertext is upper-case hexadecimal: a random starting byte, then one byte
// per character. Deciphering text that is not hexadecimal pairs raises
// dz::ConvertError. Raises dz::Error ("EConfigError") when no key is installed
// and none can be taken from the environment.
std::string CifrarTexto(std::string_view pModo, std::string_view pTexto);

// The environment variable that holds the cipher key.
inline constexpr std::string_view kCipherKeyVariable = "DAZAVUD_CIPHER_KEY";
inline constexpr std::size_t kCipherKeyLength = 94;

// What is wrong with a candidate key (94 characters of A-Z, 0-9 and exactly
// one blank), or nothing when it is a valid key. Never quotes the key.
std::optional<std::string> cipher_key_problem(std::string_view key);

// Installs the key used by CifrarTexto from then on. Start-up installs it once;
// tests may install another. Throws std::invalid_argument for a malformed key.
void install_cipher_key(std::string_view key);

// Reads DAZAVUD_CIPHER_KEY and installs it. Throws dz::Error ("EConfigError")
// naming the variable when it is missing or malformed.
void install_cipher_key_from_environment();

}  // namespace dz::data
