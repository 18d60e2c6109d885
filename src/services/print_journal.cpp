/*
 * Prints a ticket directly, writes one row in the local store about how that went, and reads such
 * rows back. The print fills an entry step by step while the printer works, so a failure is
 * recorded with whatever was known by then, and writing the row cannot raise, so the caller gets
 * the printer's own result. The readers keep to rows of the current store key; two of them share
 * one row-to-job conversion, while the console table formats its rows itself.
 */
#include "services/print_journal.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "common/incident.hpp"
#include "common/numbers.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "print/pos_printer.hpp"
#include "services/digests.hpp"
#include "services/print_queue.hpp"

namespace dz::services::journal {

namespace {

namespace local_store = data::local_store;
using data::Params;

// What print_now learns about the job on its way. The outcome is a view, so it must point at text
// that outlives the entry, as the kFailed and kInDoubt constants do.
struct Entry {
    std::string printer;  // the model's name
    std::string digest;
    std::int32_t size = 0;
    std::string_view outcome;
    std::string cause;
    std::string text;
};

// The row goes in as 'done' with one attempt, so the print queue, which claims 'queued' rows, does
// not print it again. printed_at stays null for a failed or doubtful job, and an empty cause is
// stored as null.
constexpr std::string_view kRecordSql =
    "insert into dazavud.print_job (kind, codmesa, items, printer, model, port, digest, size,"
    " outcome, cause, attempts, instance, state, printed_at, store, payload, reprint)"
    " values (:kind, :codmesa, :items::int4[], :printer, :model, :port, :digest, :size,"
    " :outcome, nullif(:cause, ''), 1, :instance, 'done',"
    " case when :outcome in ('confirmed', 'sent') then now() end, :store,"
    " convert_to(:payload, 'UTF8'), :reprint::boolean)";

// Runs after the printer has done its part, inside print_now's handlers too, so nothing may
// escape: an exception here would replace the printer error about to be raised again.
void record(const Ticket& ticket, const Entry& entry) noexcept {
    if (!local_store::ready()) return;  // the keeper has said so already
    try {
        local_store::transaction([&](data::Transaction& tx) {
            tx.exec(kRecordSql,
                    Params()
                        .set("kind", ticket.kind)
                        .set("codmesa", ticket.codmesa)
                        .set_untyped("items", integer_array_text<std::int32_t>(ticket.items))
                        .set("printer", entry.printer)
                        .set("model", ticket.model)
                        .set("port", ticket.port)
                        .set("digest", entry.digest)
                        .set("size", entry.size)
                        .set("outcome", entry.outcome)
                        .set("cause", entry.cause)
                        .set("instance", local_store::instance())
                        .set("store", store_key())
                        .set("payload", entry.text)
                        .set_untyped("reprint", ticket.reprint ? "true" : "false"));
        });
    } catch (const std::exception& e) {
        // Putting the message together allocates and may throw itself, which would end the process
        // in a noexcept function.
        try {
            log_error(failure_line(e) + " (the print journal did not record a " +
                      std::string(ticket.kind) + " ticket of table " +
                      std::to_string(ticket.codmesa) + ", " + std::string(entry.outcome) + ")");
        } catch (...) {
            // Nothing more to do: the ticket's own course goes on.
        }
    }
}

// Pads by characters, not bytes, so that accented text lines up. Bytes of the form 10xxxxxx
// continue a UTF-8 character and are not counted: "Café" is 5 bytes but 4 characters, so a width
// of 8 adds 4 spaces.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(utf8_prefix(text, width));
    std::size_t chars = 0;
    for (const char c : out)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++chars;
    // The min keeps the unsigned subtraction from wrapping round to a huge count.
    out.append(width - std::min(width, chars), ' ');
    return out;
}

// A job not yet done shows its state before its last outcome: "queued/failed" for one waiting
// after a failed try, plain "queued" for one not tried yet.
constexpr std::string_view kLastJobsSql =
    "select id, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS') as quando, kind,"
    " coalesce(port, '') as port,"
    " case when state = 'done' then outcome else state || coalesce('/' || outcome, '') end"
    " as outcome, attempts,"
    " coalesce(cause, '') as cause, state"
    " from dazavud.print_job where codmesa = :codmesa and store is not distinct from :store"
    " order by id desc limit :last";

// Ends before the "from", so that port_jobs and job can each add their own columns and condition.
// The id must stay first, since job_of reads it by position, and the coalesced columns spare
// job_of from nulls.
constexpr std::string_view kJobColumns =
    "select id, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS') as quando, kind,"
    " coalesce(codmesa, 0) as codmesa, coalesce(items::text, '{}') as items,"
    " coalesce(model, 0) as model, coalesce(port, '') as port,"
    " case when state = 'done' then coalesce(outcome, '')"
    " else state || coalesce('/' || outcome, '') end as outcome,"
    " coalesce(cause, '') as cause, reprint, payload is not null as has_text";

Job job_of(const data::ResultSet& rows, int row) {
    Job j;
    j.id = rows.as_int64(row, 0);  // id comes first
    j.when = rows.as_text(row, "quando");
    j.kind = rows.as_text(row, "kind");
    j.codmesa = rows.as_int(row, "codmesa");
    // Kept in a variable of its own because the view below points into it.
    const std::string array = rows.as_text(row, "items");
    std::string_view items = trim(array, "{}");
    // "{4,7}" has been trimmed to "4,7": the first round pushes 4 and leaves "7", the second finds
    // no comma, takes the whole rest and ends the loop. An element that is not a 32-bit number is
    // skipped.
    while (!items.empty()) {
        const auto comma = items.find(',');
        if (const auto n = to_int32(items.substr(0, comma))) j.items.push_back(*n);
        items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
    }
    j.model = rows.as_int(row, "model");
    j.port = rows.as_text(row, "port");
    j.outcome = rows.as_text(row, "outcome");
    j.cause = rows.as_text(row, "cause");
    j.reprint = rows.as_bool(row, "reprint");
    j.has_text = rows.as_bool(row, "has_text");
    return j;
}

}  // namespace

// Splits at each CR LF; a text that ends in one gives no extra empty line, while an empty line in
// the middle is kept. "a\r\n\r\nb\r\n" becomes the heading, "a", "" and "b".
std::vector<std::string> reprint_lines(std::string_view text) {
    std::vector<std::string> lines{std::string(kReimpressao)};
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        lines.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    }
    return lines;
}

std::vector<Job> port_jobs(std::string_view port, int last) {
    std::string sql(kJobColumns);
    sql +=
        " from dazavud.print_job where port = :port and store is not distinct from :store"
        " order by id desc limit :last";
    const data::ResultSet rows = local_store::read(
        sql, Params().set("port", port).set("store", store_key()).set("last", last));
    std::vector<Job> jobs;
    jobs.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) jobs.push_back(job_of(rows, row));
    return jobs;
}

// A job of another store gives nothing, just like an id that does not exist, because the store is
// part of the condition.
std::optional<Job> job(std::int64_t id) {
    std::string sql(kJobColumns);
    sql +=
        ", coalesce(convert_from(payload, 'UTF8'), '') as texto"
        " from dazavud.print_job where id = :id and store is not distinct from :store";
    const data::ResultSet rows = local_store::read(
        sql, Params().set_untyped("id", std::to_string(id)).set("store", store_key()));
    if (rows.empty()) return std::nullopt;
    Job j = job_of(rows, 0);
    j.text = rows.as_text(0, "texto");
    return j;
}

const std::string& store_key() {
    // The settings are written once, before anything prints.
    static const std::string key = [] {
        const Settings& s = settings();
        std::string text = s.HostServer;
        text += '/';
        text += s.DataBaseServer;
        return text;
    }();
    return key;
}

std::string digest(std::string_view bytes) { return lower_hex(sha256(bytes)); }

print::Delivery print_now(const Ticket& ticket) {
    print::PrinterSettings settings;
    settings.model_number = ticket.model;
    settings.port = ticket.port;
    print::PosPrinter printer(std::move(settings));
    Entry entry;
    entry.printer = std::string(printer.model().name);
    try {
        printer.activate();
        entry.text = print::ticket_text(ticket.lines);
        const std::string& text = entry.text;
        // Encoded before printing so that the digest and size are already in the entry if the
        // printer then fails. A failure in activate leaves them, and the text, empty.
        const std::string bytes = printer.encode(text);
        entry.digest = digest(bytes);
        entry.size = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
        const print::Delivery delivery = printer.print(text);
        printer.deactivate();
        print_queue::note_status(ticket.port, "ok");
        entry.outcome = print::delivery_name(delivery);
        record(ticket, entry);
        return delivery;
    } catch (const print::PrinterError& e) {
        // Whether bytes had left decides how the failure reads: after some left there may be
        // paper, so the job is in doubt; with none it simply failed.
        entry.outcome = e.bytes_left() ? kInDoubt : kFailed;
        entry.cause = e.what();
        print_queue::note_status(ticket.port, entry.cause);
        record(ticket, entry);
        throw;
    } catch (const std::exception& e) {
        // An error that is not the printer's says nothing about the port, so the port's noted
        // status is left as it was.
        entry.outcome = kFailed;
        entry.cause = failure_line(e);
        record(ticket, entry);
        throw;
    }
}

// Answers in lines instead of raising, so the console can show the result as it comes, whether it
// is a table, an empty journal or a database that is off.
std::vector<std::string> table_lines(std::int32_t codmesa, int last) {
    switch (local_store::status()) {
        case local_store::Status::off:
            return {
                "The print journal is off: no local database in the settings (PARAM03/PARAM04)."};
        case local_store::Status::unavailable:
            return {"The print journal cannot be read: the local database is not available."};
        case local_store::Status::ready:
            break;
    }
    data::ResultSet rows;
    // The status was ready a moment ago, but the database can still stop answering before the
    // read.
    try {
        rows = local_store::read(
            kLastJobsSql,
            Params().set("codmesa", codmesa).set("last", last).set("store", store_key()));
    } catch (const std::exception& e) {
        return {"The print journal cannot be read: " + std::string(e.what())};
    }
    if (rows.empty())
        return {"No print job of table " + std::to_string(codmesa) + " in the journal."};
    std::vector<std::string> lines{"Table " + std::to_string(codmesa) + ", last " +
                                   std::to_string(rows.row_count()) + " print jobs:"};
    lines.push_back(padded("id", 8) + padded("when", 20) + padded("kind", 12) + padded("port", 26) +
                    padded("outcome", 14) + padded("tries", 6) + "cause");
    // The query sorts newest first so that its limit keeps the latest jobs; walking the rows
    // backwards puts the oldest on top.
    for (int row = rows.row_count() - 1; row >= 0; --row) {
        std::string outcome = rows.as_text(row, "outcome");
        lines.push_back(padded(rows.as_text(row, "id"), 8) +
                        padded(rows.as_text(row, "quando"), 20) +
                        padded(rows.as_text(row, "kind"), 12) +
                        padded(rows.as_text(row, "port"), 26) + padded(outcome, 14) +
                        padded(rows.as_text(row, "attempts"), 6) + rows.as_text(row, "cause"));
    }
    return lines;
}

}  // namespace dz::services::journal
