/*
 * Builds the store, local database, printing, event, session and process figures of the metrics
 * page as Prometheus text, in one string the caller owns. The entry point hands that string to a
 * writer for each of the first areas in turn, then adds print outcomes, lost audit rows, sessions
 * and process figures itself. A metric's type and help text go out through describe and its values
 * through sample, tied together only by the repeated name, so both must be changed together.
 * Figures come from counters, from snapshots of the pools and the print queue, and from /proc, and
 * nothing is cached here between calls.
 */
#include "host/MetricsPage.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "api/shared_keys.hpp"
#include "common/metrics.hpp"
#include "data/local_store.hpp"
#include "data/pg_pool.hpp"
#include "services/audit.hpp"
#include "services/events.hpp"
#include "services/kitchen_screen.hpp"
#include "services/print_queue.hpp"

namespace dz::host {

namespace {

// The port kinds in print::PortKind's order.
constexpr std::array<std::string_view, metrics::kPortKinds> kPortKindNames = {
    "none", "tcp", "file", "preview", "device", "cups"};

// Linux gives statm in pages, total size first and resident size second, so the first number is
// read only to reach the second. With 4096-byte pages, 2560 resident pages come out as 10485760
// bytes. If the file cannot be read, the result is 0.
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0;
    double resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of /proc/self/fd, one for each descriptor the process holds. Both the
// constructor and increment take the error code, so a failure to open or read the directory ends
// the loop instead of throwing out of the metrics page.
double open_descriptors() {
    std::error_code error;
    double n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++n;
    }
    // Walking the directory needs a descriptor, which is listed among the others: 12 entries seen
    // mean 11 that were open before the count.
    return n - 1;  // the iterator's own
}

// The pool figures are taken once and used by both loops below, so a pool's in-use, idle and
// waiting numbers belong to the same reading.
void write_store(std::string& out) {
    const auto pools = data::detail::pool_stats();
    metrics::describe(out, "dazavud_store_connections", "gauge",
                      "Store connections by pool and state.");
    for (const auto& [name, stats] : pools) {
        const std::string pool = "pool=\"" + name + "\"";
        // Connections in use are derived, not counted: a pool with 8 open and 3 idle reports 5 in
        // use. This relies on idle connections being included in the open count.
        metrics::sample(out, "dazavud_store_connections", pool + ",state=\"in_use\"",
                        static_cast<double>(stats.open - stats.idle));
        metrics::sample(out, "dazavud_store_connections", pool + ",state=\"idle\"",
                        static_cast<double>(stats.idle));
    }
    // A gauge of this moment, per pool. A wait that begins and ends between two scrapes does not
    // show here, only in the running total that follows, which has no pool label.
    metrics::describe(out, "dazavud_store_pool_waiting", "gauge",
                      "Operations waiting now for a pooled connection.");
    for (const auto& [name, stats] : pools) {
        metrics::sample(out, "dazavud_store_pool_waiting", "pool=\"" + name + "\"",
                        static_cast<double>(stats.waiting));
    }
    const auto& store = metrics::store();
    metrics::describe(out, "dazavud_store_pool_waits_total", "counter",
                      "Operations that had to wait for a pooled connection.");
    metrics::sample(out, "dazavud_store_pool_waits_total", "",
                    static_cast<double>(metrics::read(store.waited)));
    metrics::describe(
        out, "dazavud_store_operation_duration_seconds", "histogram",
        "Store operations from lease to release (the local database's not included).");
    // The histogram writes its own sample lines, so it is given the metric name directly; that
    // name must equal the one just described.
    store.operation.write(out, "dazavud_store_operation_duration_seconds", "");
    metrics::describe(out, "dazavud_store_errors_total", "counter",
                      "Store failures by SQLSTATE class.");
    // Classes without a failure are left out to keep the page short. A class therefore first
    // appears with its first error, and a missing series is to be read as 0.
    for (std::size_t slot = 0; slot < metrics::kSqlStateClasses; ++slot) {
        const auto n = metrics::read(store.errors[slot]);
        if (n == 0) continue;
        metrics::sample(out, "dazavud_store_errors_total",
                        "class=\"" + metrics::sqlstate_class_name(slot) + "\"",
                        static_cast<double>(n));
    }
    metrics::describe(out, "dazavud_store_watchdog_cuts_total", "counter",
                      "Store calls cut at their deadline by the watchdog.");
    metrics::sample(out, "dazavud_store_watchdog_cuts_total", "",
                    static_cast<double>(metrics::read(store.watchdog_cuts)));
    metrics::describe(out, "dazavud_store_connections_replaced_total", "counter",
                      "Pooled connections found dead by their first statement and replaced.");
    metrics::sample(out, "dazavud_store_connections_replaced_total", "",
                    static_cast<double>(metrics::read(store.replaced)));
    // When the answer to a COMMIT is lost, the write may or may not have taken effect, so this
    // count alone does not say whether data was stored.
    metrics::describe(out, "dazavud_store_writes_in_doubt_total", "counter",
                      "Writes whose COMMIT the store never answered.");
    metrics::sample(out, "dazavud_store_writes_in_doubt_total", "",
                    static_cast<double>(metrics::read(store.in_doubt)));
    metrics::describe(out, "dazavud_store_in_doubt_settled_total", "counter",
                      "Writes in doubt by how they were settled before their answer: the "
                      "transaction found committed, rolled back, or left unsettled (503).");
    const auto repeats = api::SharedKeys::settled_repeats();
    metrics::describe(out, "dazavud_request_keys_settled_total", "counter",
                      "Repeats of a keyed write that found its claim without an answer, by how "
                      "the shared key settled them: the transaction committed (its answer "
                      "replayed), rolled back (performed), or never reached (performed).");
    // The position of a name is the index into the repeats counters: index 0 is labelled
    // committed, index 2 never_reached. Reordering the names would put counts under the wrong
    // outcome without any compile error.
    constexpr std::array<std::string_view, 3> kRepeat = {"committed", "aborted", "never_reached"};
    for (std::size_t i = 0; i < kRepeat.size(); ++i) {
        metrics::sample(out, "dazavud_request_keys_settled_total",
                        "outcome=\"" + std::string(kRepeat[i]) + "\"",
                        static_cast<double>(repeats[i]));
    }
    constexpr std::array<std::string_view, 3> kSettled = {"committed", "aborted", "unsettled"};
    for (std::size_t i = 0; i < kSettled.size(); ++i) {
        metrics::sample(out, "dazavud_store_in_doubt_settled_total",
                        "outcome=\"" + std::string(kSettled[i]) + "\"",
                        static_cast<double>(metrics::read(store.settled[i])));
    }
}

void write_local_store(std::string& out) {
    namespace local = data::local_store;
    // Configured and up are separate gauges so that a database that is named in the settings but
    // does not answer (1 and 0) can be told from an installation that has none.
    metrics::describe(out, "dazavud_localdb_configured", "gauge",
                      "Whether the settings name a local database.");
    metrics::sample(out, "dazavud_localdb_configured", "", local::configured() ? 1 : 0);
    metrics::describe(out, "dazavud_localdb_up", "gauge",
                      "Whether the local database is migrated and answered at its last use.");
    metrics::sample(out, "dazavud_localdb_up", "", local::ready() ? 1 : 0);
    // The version found and the version this executable knows are both exported, so a reader can
    // compare them and notice a database that is not at the expected schema.
    metrics::describe(out, "dazavud_localdb_schema_version", "gauge",
                      "Schema version last read from the local database (0 before).");
    metrics::sample(out, "dazavud_localdb_schema_version", "", local::schema_version());
    metrics::describe(out, "dazavud_localdb_schema_version_known", "gauge",
                      "Schema version this executable migrates the local database to.");
    metrics::sample(out, "dazavud_localdb_schema_version_known", "", local::known_version());
}

// The journal's and the queue's figures, read from the local store when asked.
void write_print_queue(std::string& out) {
    // One snapshot feeds the whole section, so the job counts, queue length and ages are not
    // gathered by separate queries from here.
    const services::print_queue::Snapshot queue = services::print_queue::snapshot();
    // Kind, port, outcome and status are texts that arrive at run time, unlike the fixed label
    // names used elsewhere, so they pass through label_value before the quotes are put round them.
    // A value of cups becomes "cups", quotes included.
    const auto quoted = [](std::string_view v) {
        std::string text = "\"";
        text += metrics::label_value(v);
        text += '"';
        return text;
    };
    metrics::describe(out, "dazavud_print_journal_jobs", "gauge",
                      "Print jobs in the journal by kind, port and last outcome.");
    for (const auto& j : queue.jobs) {
        metrics::sample(
            out, "dazavud_print_journal_jobs",
            "kind=" + quoted(j.kind) + ",port=" + quoted(j.port) + ",outcome=" + quoted(j.outcome),
            static_cast<double>(j.count));
    }
    metrics::describe(out, "dazavud_print_queue_up", "gauge",
                      "Whether the print queue's figures could be read from the local database.");
    // The queue gauges after this one are written even when the snapshot is not available, so
    // their numbers must be read together with this flag: an empty-looking queue means little
    // while it is 0.
    metrics::sample(out, "dazavud_print_queue_up", "", queue.available ? 1 : 0);
    metrics::describe(out, "dazavud_print_queue_length", "gauge",
                      "Print jobs pending, queued or printing.");
    metrics::sample(out, "dazavud_print_queue_length", "", static_cast<double>(queue.queued));
    metrics::describe(out, "dazavud_print_queue_oldest_seconds", "gauge",
                      "Age of the oldest queued print job (0 when none).");
    metrics::sample(out, "dazavud_print_queue_oldest_seconds", "", queue.oldest_seconds);
    metrics::describe(out, "dazavud_print_queue_waiting_too_long", "gauge",
                      "Queued print jobs waiting longer than 60 s.");
    metrics::sample(out, "dazavud_print_queue_waiting_too_long", "",
                    static_cast<double>(queue.waiting_too_long));
    metrics::describe(out, "dazavud_printer_last_status", "gauge",
                      "The last status a printer's port gave this process: ok or the cause.");
    // The status is carried as a label and the value is a constant 1. When a port's status
    // changes, the series with the old label stops being written and another takes its place, so a
    // query should match on the label, not on the number.
    for (const auto& [port, status] : queue.last_status) {
        metrics::sample(out, "dazavud_printer_last_status",
                        "port=" + quoted(port) + ",status=" + quoted(status), 1);
    }
}

// The event streams: what this instance's listeners got, who listens, the
// kitchen screens alive (from the local database, when asked).
void write_events(std::string& out) {
    namespace events = services::events;
    metrics::describe(out, "dazavud_events_total", "counter",
                      "Events this instance's listeners got for its streams, by kind.");
    // Kinds that have had no event are written with 0, unlike the store's error classes, so each
    // series exists from the first scrape and an increase can be computed from it.
    for (std::size_t kind = 0; kind < events::kKinds; ++kind) {
        metrics::sample(out, "dazavud_events_total",
                        "kind=\"" + std::string(events::kind_name(kind)) + "\"",
                        static_cast<double>(events::delivered(kind)));
    }
    metrics::describe(out, "dazavud_event_streams_open", "gauge", "Event streams open now.");
    metrics::sample(out, "dazavud_event_streams_open", "",
                    static_cast<double>(events::hub().streams.load()));
    metrics::describe(
        out, "dazavud_event_listener_up", "gauge",
        "Whether this instance listens for changes on the store and the local database.");
    // These positions index the hub's listening flags: 0 is reported as the store and 1 as the
    // local database, so the order here must follow the order of the flags.
    constexpr std::array<std::string_view, 2> kSources = {"store", "local"};
    for (std::size_t s = 0; s < kSources.size(); ++s) {
        metrics::sample(out, "dazavud_event_listener_up",
                        "source=\"" + std::string(kSources[s]) + "\"",
                        events::hub().listening[s].load() ? 1 : 0);
    }
    // The test is for the presence of a figure, not for its value: a count of 0 is still written,
    // while without a figure both the description and the sample are left out. A missing metric
    // thus means unknown, not that no screen is alive.
    if (const auto seen = services::kitchen_screen::screens_seen()) {
        metrics::describe(out, "dazavud_kitchen_screens_seen", "gauge",
                          "Stations whose kitchen screen read within DAZAVUD_SCREEN_TIMEOUT_S.");
        metrics::sample(out, "dazavud_kitchen_screens_seen", "", static_cast<double>(*seen));
    }
}

}  // namespace

// Adds to the text already in the string and does not clear it. The figures are gathered during
// the call, so its duration includes the print queue snapshot and the reads of /proc; of the
// session table only the size is used.
void write_metrics_page(std::string& out, const web::SessionTable& sessions) {
    write_store(out);
    write_local_store(out);
    write_print_queue(out);
    write_events(out);
    metrics::describe(out, "dazavud_print_jobs_total", "counter",
                      "Print jobs by port kind and outcome.");
    const auto& print = metrics::print();
    // The first index picks the port kind's name and the second the outcome, 0 for sent and 1 for
    // failed: jobs[1][1] is written as port tcp, outcome failed. If kPortKinds grows without a new
    // name in kPortKindNames, the code still compiles and the added kind gets an empty port label.
    for (std::size_t kind = 0; kind < metrics::kPortKinds; ++kind) {
        for (std::size_t outcome = 0; outcome < 2; ++outcome) {
            metrics::sample(out, "dazavud_print_jobs_total",
                            "port=\"" + std::string(kPortKindNames[kind]) + "\",outcome=\"" +
                                (outcome == 0 ? "sent" : "failed") + "\"",
                            static_cast<double>(metrics::read(print.jobs[kind][outcome])));
        }
    }
    metrics::describe(out, "dazavud_audit_rows_lost_total", "counter",
                      "Audit rows not recorded because the local database did not answer.");
    metrics::sample(out, "dazavud_audit_rows_lost_total", "",
                    static_cast<double>(services::audit::lost_rows()));
    metrics::describe(out, "dazavud_sessions", "gauge",
                      "Login sessions whose clients came back with their cookie.");
    metrics::sample(out, "dazavud_sessions", "", static_cast<double>(sessions.size()));
    // The process metrics carry the conventional Prometheus names without the dazavud_ prefix, so
    // that common dashboards and alert rules find them; renaming them would break that match.
    metrics::describe(out, "process_resident_memory_bytes", "gauge", "Resident memory size.");
    metrics::sample(out, "process_resident_memory_bytes", "", resident_bytes());
    metrics::describe(out, "process_open_fds", "gauge", "Open file descriptors.");
    metrics::sample(out, "process_open_fds", "", open_descriptors());
}

}  // namespace dz::host
