#pragma once
// The receipt-printer driver. Ticket code calls one function inside its
// transaction:
//
//     dz::print::print_ticket(model_number, port_text, lines);
//
// It runs the whole print sequence for one ticket with a fresh driver: 48
// columns, code page 850, the model from the number's low 8 bits, the port,
// no lines held back, 7 feed lines before the cut; then activates (validating
// model and port), prints the lines (each followed by CR LF) with tag
// translation and code page conversion, and releases the port on every path.
// An ESC/POS printer on a TCP or serial port is asked its status first.
// It returns the job's Delivery: "confirmed" when the printer said it printed
// the job, else "sent". Failures throw PrinterError, whose what() is the text
// to report:
//   "Porta não definida"               empty or unrecognised port text
//   "Nenhum Modelo Externo atribuído"  model 12 (checked before any byte is sent)
//   "Impressora sem papel", "Tampa da impressora aberta", "Impressora com erro",
//   "Impressora fora de linha"         what the printer's status said (nothing sent)
//   the system's own text              a port that cannot be opened or written
//                                      ("Connection refused", "Connection timed out",
//                                       "No such file or directory", ...)
// Nothing is retried. See print/job.hpp for the tags, print/ports.hpp for the
// port texts and print/printer_status.hpp for the status.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "print/command_set.hpp"
#include "print/job.hpp"
#include "print/ports.hpp"
#include "print/printer_error.hpp"
#include "print/printer_status.hpp"

namespace dz::print {

inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};

struct PrinterSettings {
    int model_number = 0;  // as stored; only the low 8 bits count
    std::string port;
    int columns = 48;                // ColunasFonteNormal
    int lines_between_receipts = 7;  // LinhasEntreCupons
    int line_buffer = 0;             // LinhasBuffer: nothing held back, one write per job
    int line_spacing = 0;            // the printer's default spacing (ESC 2)
    bool cut_paper = true;           // CortaPapel, full cut
    std::chrono::milliseconds timeout = kDefaultTimeout;
    // The status questions before a job (ESC/POS on TCP and serial); 0 asks none.
    std::chrono::milliseconds status_budget = status_budget_setting();
};

// One driver object per ticket; never shared between requests. Calling order:
// activate(), print(text) any number of times, deactivate() (also done by the
// destructor). The port is opened for each job and closed right after it.
class PosPrinter {
  public:
    explicit PosPrinter(PrinterSettings settings);

    // Validates the model and resolves the port text; throws PrinterError.
    void activate();
    void deactivate() noexcept;
    [[nodiscard]] bool active() const noexcept { return active_; }

    // Sends one job made from tagged UTF-8 text. Throws PrinterError.
    Delivery print(std::string_view text);

    // The bytes print() would send for a text (no port involved).
    [[nodiscard]] std::string encode(std::string_view text) const;

    [[nodiscard]] const ModelInfo& model() const noexcept { return model_; }
    [[nodiscard]] const PortSpec& port() const noexcept { return port_; }

  private:
    PrinterSettings settings_;
    ModelInfo model_;
    PortSpec port_;
    bool active_ = false;
};

// The ticket text: every line followed by CR LF.
[[nodiscard]] std::string ticket_text(const std::vector<std::string>& lines);

// The print sequence for one ticket (see the top of this file).
Delivery print_ticket(int model_number, std::string_view port,
                      const std::vector<std::string>& lines,
                      std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace dz::print
