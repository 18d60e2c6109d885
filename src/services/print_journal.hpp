#pragma once
// The print journal: every ticket a printer is sent, and what became of it,
// in dazavud.print_job of the local store (read through the view
// dazavud.print_journal, or the console's "tickets <table>").
//
//     print::Delivery d = journal::print_now({journal::kCozinha, codmesa, ids,
//                                             impressora.modelo, impressora.porta, linhas});
//
// Recording is best effort: without a local store ready the ticket prints as
// it would and nothing is recorded; a journal that cannot be written is one
// line in the log, never the ticket's failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/printer_status.hpp"

namespace dz::services::journal {

// The kinds of ticket, as the journal names them.
inline constexpr std::string_view kCozinha = "cozinha";          // a table's kitchen ticket
inline constexpr std::string_view kItem = "item";                // one item's kitchen ticket
inline constexpr std::string_view kConferencia = "conferencia";  // a table check
inline constexpr std::string_view kCancelado = "cancelado";      // an item cancelled
inline constexpr std::string_view kAlterado = "alterado";        // an item changed
inline constexpr std::string_view kTeste = "teste";              // a printer's test page

// The journal's outcomes: the printer said it printed the job; every byte
// left and the printer said nothing; nothing reached the printer; the job
// broke after some bytes left (it may have printed in part, or whole).
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInDoubt = "in_doubt";

struct Ticket {
    std::string_view kind;
    std::int32_t codmesa = 0;
    std::vector<std::int32_t> items;
    int model = 0;
    std::string port;
    std::vector<std::string> lines;  // tagged, as print::print_ticket takes them
    bool reprint = false;            // printed again under kReimpressao
};

// The first line of a ticket printed again.
inline constexpr std::string_view kReimpressao = "<ce><e><n>REIMPRESSÃO</N></e></ce>";
// The lines of a ticket's recorded text (as print::ticket_text made it) under kReimpressao.
[[nodiscard]] std::vector<std::string> reprint_lines(std::string_view text);

// Prints the ticket as print::print_ticket does and records the job with its
// outcome and its text (for a reprint); a failure is recorded and raised as
// print_ticket raises it.
print::Delivery print_now(const Ticket& ticket);

// SHA-256 of bytes, lower-case hexadecimal.
[[nodiscard]] std::string digest(std::string_view bytes);

// The back office a job belongs to, as the settings name it ("host/database"):
// several servers may share one local database, and a job's store
// transaction, table and items mean something only in its own store. Fixed
// from its first use on.
[[nodiscard]] const std::string& store_key();

// A job as the journal keeps it.
struct Job {
    std::int64_t id = 0;
    std::string when;  // "YYYY-MM-DD HH:MM:SS", local time
    std::string kind;
    std::int32_t codmesa = 0;
    std::vector<std::int32_t> items;
    int model = 0;
    std::string port;
    std::string outcome;  // as the journal's outcome, or the queue's state/outcome
    std::string cause;
    bool reprint = false;
    bool has_text = false;  // its text was kept: it can print again
    std::string text;       // when read by job()
};

// The last jobs of this store on a port, newest first. Raises dz::StoreError
// when the local database does not answer.
[[nodiscard]] std::vector<Job> port_jobs(std::string_view port, int last);
// One job of this store with its text, or nothing. Raises dz::StoreError.
[[nodiscard]] std::optional<Job> job(std::int64_t id);

// The table's last jobs, oldest first, as the lines of a compact table for
// the console; a line that says why when the journal cannot be read.
[[nodiscard]] std::vector<std::string> table_lines(std::int32_t codmesa, int last = 10);

}  // namespace dz::services::journal
