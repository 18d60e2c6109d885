#pragma once
// The one failure the driver raises: the driver's own texts ("Porta não
// definida", "Nenhum Modelo Externo atribuído") or the system's text for a port
// that cannot be opened or written. A failure after some of the job's bytes
// left for the printer says so: the printer may have printed part of it, or
// all of it.

#include <string>

#include "common/error.hpp"

namespace dz::print {

class PrinterError : public dz::Error {
  public:
    explicit PrinterError(const std::string& message, bool bytes_left = false)
        : Error("EPosPrinterException", message), bytes_left_(bytes_left) {}

    // Whether some of the job's bytes had left when it failed.
    [[nodiscard]] bool bytes_left() const noexcept { return bytes_left_; }

  private:
    bool bytes_left_;
};

inline constexpr const char* kPortaNaoDefinida = "Porta não definida";
inline constexpr const char* kNenhumModeloExterno = "Nenhum Modelo Externo atribuído";

}  // namespace dz::print
