#include "print/pos_printer.hpp"

namespace dz::print {

PosPrinter::PosPrinter(PrinterSettings settings)
    : settings_(std::move(settings)), model_(model_from_number(settings_.model_number)) {}

void PosPrinter::activate() {
    if (active_) return;
    // The model first: an unusable model fails before the port is touched.
    if (model_.external) throw PrinterError::unusable(kNenhumModeloExterno);
    port_ = parse_port(settings_.port, settings_.timeout);
    active_ = true;
}

void PosPrinter::deactivate() noexcept { active_ = false; }

std::string PosPrinter::encode(std::string_view text) const {
    const JobOptions options{settings_.columns, settings_.lines_between_receipts,
                             settings_.cut_paper};
    return encode_job(model_.family, text, options);
}

Delivery PosPrinter::print(std::string_view text) {
    activate();
    // Only ESC/POS has the status and process-ID commands asked here.
    Handshake handshake;
    if (model_.family == Family::esc_pos) {
        handshake.status_budget = settings_.status_budget;
        handshake.process_id = model_.process_id;
    }
    return send_job(port_, encode(text), model_.family, settings_.timeout, handshake);
}

std::string ticket_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

Delivery print_ticket(int model_number, std::string_view port,
                      const std::vector<std::string>& lines, std::chrono::milliseconds timeout) {
    PrinterSettings settings;
    settings.model_number = model_number;
    settings.port = std::string(port);
    settings.timeout = timeout;
    PosPrinter printer(std::move(settings));
    printer.activate();
    const Delivery delivery = printer.print(ticket_text(lines));
    printer.deactivate();
    return delivery;
}

}  // namespace dz::print
