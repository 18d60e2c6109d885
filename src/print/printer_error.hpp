#pragma once
// The one failure the driver raises: the driver's own texts ("Porta não
// definida", "Nenhum Modelo Externo atribuído") or the system's text for a port
// that cannot be opened or written.

#include <string>

#include "common/error.hpp"

namespace dz::print {

class PrinterError : public dz::Error {
  public:
    explicit PrinterError(const std::string& message) : Error("EPosPrinterException", message) {}
};

inline constexpr const char* kPortaNaoDefinida = "Porta não definida";
inline constexpr const char* kNenhumModeloExterno = "Nenhum Modelo Externo atribuído";

}  // namespace dz::print
