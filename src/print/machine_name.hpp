#pragma once
// The machine name that picks this machine's table-check printer in the store.
// There is no registry here: the name is the host name the system reports.

#include <string>
#include <string_view>

namespace dz::print {

// The host name up to its first "." (a computer name carries no domain),
// lower-cased and trimmed.
[[nodiscard]] std::string NomeComputador();

// Removes every ".", "(", ")", "/", "-", ":" and ">" in that order, trimming
// spaces after each removal: "CAIXA-01" becomes "CAIXA01".
[[nodiscard]] std::string LimparNomeMaquina(std::string_view pNome);

// What the store's xnommaq must hold for this machine: LimparNomeMaquina of
// NomeComputador, e.g. "caixa01" for a machine named CAIXA-01.
[[nodiscard]] std::string NomeMaquina();

}  // namespace dz::print
