#pragma once
// The settings file ZORVENTIAS.INI beside the executable: section "APPSRV",
// "PARAM01".."PARAM04" enciphered (host and database of the back office, host
// and database of the local store), "PARAM05" the HTTP port in plain digits.
// Fills dz::settings() during start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::host {

inline constexpr std::string_view kSettingsFileName = "ZORVENTIAS.INI";
inline constexpr std::string_view kSettingsSection = "APPSRV";

inline constexpr std::string_view kMsgSistemaSeraFechado =
    "O sistema será fechado para que grave suas informações !";
inline constexpr std::string_view kMsgArquivoNaoEncontrado =
    "Arquivo ZORVENTIAS.INI não foi encontrado !";

// ZORVENTIAS.INI in the folder of the running executable. The folder keeps its
// letter case: Linux file names distinguish it.
std::filesystem::path settings_file_path();

// Reads the settings file when it exists (true); otherwise shows the
// connection settings dialog, writes the file when the operator saves, tells
// the operator the program will close, and answers false.
bool VerificarConfiguracao();
bool VerificarConfiguracao(const std::filesystem::path& file);

// Writes the four connection settings, newly enciphered, and "PARAM05" = "8170".
// Other sections and keys of an existing file are kept. The file is replaced
// atomically and readable by its owner only.
void GravarConfiguracao();
void GravarConfiguracao(const std::filesystem::path& file);

// Reads the five settings; an absent key gives the empty text. A missing file
// shows its message and leaves the settings unchanged. Invalid ciphertext
// raises dz::ConvertError.
void LerConfiguracao();
void LerConfiguracao(const std::filesystem::path& file);

namespace ini {

// The value of a key in the first section of that name that holds it.
// Section and key names ignore letter case; blanks around names, "=" and
// values, CRLF line ends, ";" and "#" comments and other sections are
// tolerated; a value in matching quotes loses them.
std::optional<std::string> read_value(std::string_view text, std::string_view section,
                                      std::string_view key);

// The text with each key of the section set to its value: an existing line is
// replaced in place, a new key goes after the section's last key, a missing
// section is appended. Everything else is kept as it was.
std::string write_values(std::string_view text, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace ini

}  // namespace dz::host
