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

    // A job whose port text names no port, or whose model cannot print: no
    // later try mends it, unlike a printer that is off or out of paper.
    [[nodiscard]] static PrinterError unusable(const std::string& message) {
        PrinterError error(message);
        error.unusable_ = true;
        return error;
    }

    // Whether some of the job's bytes had left when it failed.
    [[nodiscard]] bool bytes_left() const noexcept { return bytes_left_; }
    [[nodiscard]] bool is_unusable() const noexcept { return unusable_; }

  private:
    bool bytes_left_;
    bool unusable_ = false;
};

inline constexpr const char* kPortaNaoDefinida = "Porta não definida";
inline constexpr const char* kNenhumModeloExterno = "Nenhum Modelo Externo atribuído";

}  // namespace dz::print
