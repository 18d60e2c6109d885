#pragma once
// The kitchen's printers as the admin page sees them: sistema's kitchen
// printer and each station's, what each says of itself now and its last jobs
// in the journal; a test page on one of them, and a journal job printed again.
//
//     for (const printers::Printer& p : printers::all()) ... printers::status_now(all) ...
//     const std::string outcome = printers::test_page("Grelha", actor);
//
// Test pages and reprints go through journal::print_now (journaled) and into
// the audit trail (kTestePagina, kReimpressaoAdmin), who asked and from where.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/ports.hpp"
#include "services/audit.hpp"
#include "services/print_journal.hpp"

namespace dz::services::printers {

struct Printer {
    std::optional<std::string> station;  // nothing: sistema's kitchen printer
    int model = 0;
    std::string port;
};

// How long the status questions to all printers take together, at most.
inline constexpr std::chrono::milliseconds kStatusBudget{2000};

// Sistema's kitchen printer first, then each station's that has a port.
// Raises dz::StoreError when the store does not answer.
[[nodiscard]] std::vector<Printer> all();

// Each printer's status now, in the order given, asked all at once; ports
// that give none are not asked.
[[nodiscard]] std::vector<print::StatusNow> status_now(const std::vector<Printer>& printers);

// The store's product groups, by code: codgru and nomgru.
struct Group {
    std::string codgru;
    std::string nomgru;
};
[[nodiscard]] std::vector<Group> groups();

// What a print asked from the admin page became of.
struct Outcome {
    bool printed = false;
    std::string text;  // "confirmed", "sent", or the cause of the failure
};

// Prints "TESTE DE IMPRESSÃO — <name> — <date time>" on a station's printer
// (nothing: sistema's). Raises dz::MvcError 404 for a name that is no
// station, 409 for a station without a printer.
[[nodiscard]] Outcome test_page(const std::optional<std::string>& station,
                                const audit::Actor& actor);

// Prints a journal job's text again on its port under "REIMPRESSÃO",
// journaled as a reprint. Raises dz::MvcError 404 for no such job of this
// store, 409 for a job whose text was not kept.
[[nodiscard]] Outcome reprint(std::int64_t id, const audit::Actor& actor);

}  // namespace dz::services::printers
