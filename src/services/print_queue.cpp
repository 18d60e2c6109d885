/*
 * Carries kitchen tickets from a write to the printer through rows of the local store, whose state
 * column drives everything. Held stores a ticket as pending inside the write, then settles it to
 * queued or dropped once the write's fate is known. One worker thread claims queued rows, prints
 * them and marks them done or queues them again with a growing wait; it also resolves rows left
 * behind by processes that went. Tickets the local store could not take stay in memory and are
 * printed once after the commit. Each port's last status is kept beside this and announced when it
 * changes.
 */
#include "services/print_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "common/blocking.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "data/local_store.hpp"
#include "data/xact_status.hpp"
#include "print/pos_printer.hpp"
#include "services/events.hpp"

namespace dz::services::print_queue {

namespace {

namespace local_store = data::local_store;
using data::Params;
using data::ResultSet;
using data::Transaction;
using Clock = std::chrono::steady_clock;

// The most a write waits for the local store to hold or settle its ticket: a
// local database that stops answering delays the device's answer this long at
// most (the ticket is then printed once after the write, or settled later by
// the worker from the store transaction's fate).
constexpr std::chrono::milliseconds kWritePathBound{2000};

// The row carries the store transaction's id because the two databases do not commit together: if
// the process dies before settle, that id is how the worker finds out whether the write went
// through. The returned id is what settle later uses.
constexpr std::string_view kPendingSql =
    "insert into dazavud.print_job (kind, codmesa, items, printer, model, port, digest, size,"
    " state, payload, store_xact, instance, store)"
    " values (:kind, :codmesa, :items::int4[], :printer, :model, :port, :digest, :size,"
    " 'pending', convert_to(:payload, 'UTF8'), :xact::xid8, :instance, :store)"
    " returning id";

// The 'pending' condition lets settle and the worker both try the same row: the first one moves it
// and the second changes nothing, so a job already queued, printing or done is not set back.
constexpr std::string_view kSettleSql =
    "update dazavud.print_job set state = :state, updated_at = now()"
    " where id = any(:ids::int8[]) and state = 'pending'";

// The oldest queued job of this store's of a port whose earlier jobs are all
// printed (or dropped), so each port prints its jobs in order; a job claimed
// by another instance is skipped, not waited for.
constexpr std::string_view kClaimSql =
    "update dazavud.print_job set state = 'printing', attempts = attempts + 1,"
    " instance = :instance, updated_at = now()"
    " where id = (select j.id from dazavud.print_job j"
    "  where j.state = 'queued' and coalesce(j.next_attempt_at, now()) <= now()"
    "    and j.store is not distinct from :store"
    "    and not exists (select 1 from dazavud.print_job e"
    "     where e.port is not distinct from j.port and e.state in ('queued', 'printing')"
    "       and e.store is not distinct from j.store and e.id < j.id)"
    "  order by j.id limit 1 for update skip locked)"
    " returning id, kind, codmesa, model, port, convert_from(payload, 'UTF8') as texto,"
    " reprint, attempts";

// Clears the cause and the retry time that earlier failed tries may have left.
constexpr std::string_view kDoneSql =
    "update dazavud.print_job set state = 'done', outcome = :outcome, cause = null,"
    " printed_at = now(), digest = :digest, size = :size, next_attempt_at = null,"
    " updated_at = now() where id = :id";

// The reprint mark is only ever added: once a try may have left paper, later tries keep the
// heading even if they fail before sending a byte.
constexpr std::string_view kRetrySql =
    "update dazavud.print_job set state = 'queued', outcome = :outcome, cause = :cause,"
    " reprint = reprint or :in_doubt::boolean,"
    " next_attempt_at = now() + :wait_ms * interval '1 millisecond', updated_at = now()"
    " where id = :id";

// Being 'done', the job no longer holds back the later jobs of its port, which wait for earlier
// queued or printing ones.
constexpr std::string_view kGiveUpSql =
    "update dazavud.print_job set state = 'done', outcome = 'failed', cause = :cause,"
    " next_attempt_at = null, updated_at = now() where id = :id";

// settle_left_behind reads these columns by position: id, store transaction, instance, old.
constexpr std::string_view kLeftPendingSql =
    "select id, store_xact::text, instance,"
    " created_at < now() - :age * interval '1 second' as old"
    " from dazavud.print_job where state = 'pending' and store is not distinct from :store"
    " order by id";

// A job some instance was printing when it went: it may have printed, so
// it goes again under REIMPRESSÃO.
constexpr std::string_view kLeftPrintingSql =
    "select id, instance, updated_at < now() - interval '10 minutes' as old"
    " from dazavud.print_job where state = 'printing' and instance <> :instance"
    " and store is not distinct from :store";
// The state condition leaves alone a job that was finished or requeued between the read and this
// update.
constexpr std::string_view kRequeueSql =
    "update dazavud.print_job set state = 'queued', reprint = true, outcome = 'in_doubt',"
    " cause = 'Impressão interrompida', updated_at = now()"
    " where id = :id and state = 'printing'";

// The age counts from the job's creation, not from its last try, so a job that keeps failing shows
// up here as well.
constexpr std::string_view kWaitingSql =
    "select id, kind, coalesce(codmesa, 0), coalesce(port, ''), coalesce(cause, ''),"
    " extract(epoch from now() - created_at)::int"
    " from dazavud.print_job where state = 'queued' and store is not distinct from :store"
    " and created_at < now() - :age * interval '1 second' order by id";

// The first figure counts jobs in all three unfinished states, but the oldest age and the late
// count look at queued ones alone. With nothing queued the min is null and the age becomes 0.
constexpr std::string_view kQueueSql =
    "select count(*) filter (where state in ('pending', 'queued', 'printing')),"
    " coalesce(extract(epoch from now() - min(created_at) filter (where state = 'queued')), 0),"
    " count(*) filter (where state = 'queued' and created_at < now() - :age * interval '1 second')"
    " from dazavud.print_job where state in ('pending', 'queued', 'printing')"
    " and store is not distinct from :store";
// Rows without an outcome, such as pending ones, are left out; a queued job whose last try failed
// is counted under that outcome.
constexpr std::string_view kJobsSql =
    "select kind, coalesce(port, ''), outcome, count(*) from dazavud.print_job"
    " where outcome is not null and store is not distinct from :store"
    " group by 1, 2, 3 order by 1, 2, 3";

// Parameters of a statement on this store's jobs, ":store" bound.
Params of_this_store() {
    // The statements that look for jobs, rather than update one by id, start from these
    // parameters, so one store's worker does not print or report another's tickets in a shared
    // database.
    Params params;
    params.set("store", journal::store_key());
    return params;
}

// Called from noexcept functions and from the worker's thread, where an escaping exception would
// end the process.
void log_line(const std::string& line) noexcept {
    try {
        log_error(line);
    } catch (...) {
        // the log is the last resort
    }
}

// --- The process's worker -----------------------------------------------------

// Never destroyed: a ticket printing on the blocking pool, whose threads are
// never joined, may note its printer's status while the process exits.
std::mutex& status_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
// Maps a port to "ok" or to the text of its last failure; to be used with status_mutex held.
std::map<std::string, std::string>& last_status() {
    static auto* statuses = new std::map<std::string, std::string>;
    return *statuses;
}

// One thread that does the queue's work in a loop: chores about once a second, then one job, then
// a wait if there was none. Other threads reach it through wake and the destructor, which set a
// flag under the mutex and notify; all else in it, such as the set of reported jobs, belongs to
// its own thread.
class Worker {
  public:
    Worker(Report report, Timing timing) : report_(std::move(report)), timing_(timing) {
        // Started in the body, when the other members are already built, since run uses them at
        // once.
        thread_ = std::thread([this] { run(); });
    }
    // Waits for the thread to end, which can take as long as the print in progress. The flag is
    // set under the mutex so that the thread cannot miss it between testing its condition and
    // going to sleep.
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void wake() {
        {
            std::lock_guard lock(mutex_);
            // A wake that comes while a job is printing stays in this flag, so the next wait
            // returns at once instead of sleeping through the poll time.
            woken_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] const Timing& timing() const noexcept { return timing_; }

  private:
    void run() {
        auto last_look = Clock::time_point{};
        for (;;) {
            bool printed = false;
            if (local_store::ready()) {
                try {
                    // During a backlog the loop runs without waiting, and this limit keeps it from
                    // repeating the chores before each job. The time is noted after both have
                    // succeeded, so a failed look is repeated on the next pass.
                    if (Clock::now() - last_look >= std::chrono::seconds(1)) {
                        settle_left_behind();
                        report_waiting();
                        last_look = Clock::now();
                    }
                    printed = print_one();
                } catch (const std::exception& e) {
                    // The printed flag is still false here, so the loop waits before trying again
                    // and a database that is down does not make it spin.
                    log_line(failure_line(e) + " (the print queue will try again)");
                }
            }
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            // After a job it goes straight on to the next one; the wait is for an empty queue or a
            // failed pass.
            if (!printed)
                changed_.wait_for(lock, timing_.poll, [this] { return stopping_ || woken_; });
            if (stopping_) return;
            woken_ = false;
        }
    }

    // Pending jobs of writes that crashed (older than the settle time, or of
    // a process that is gone), by their store transaction's fate; printing
    // jobs of an instance that went.
    void settle_left_behind() {
        const ResultSet pending = local_store::read(
            kLeftPendingSql, of_this_store().set("age", static_cast<std::int32_t>(
                                                            timing_.pending_settle_after.count())));
        for (int row = 0; row < pending.row_count(); ++row) {
            // A young row whose process still lives probably belongs to a write in progress, whose
            // own settle will deal with it.
            if (!pending.as_bool(row, 3) && !local_store::instance_gone(pending.as_text(row, 2)))
                continue;
            const data::XactFate fate =
                data::xact_fate(data::kConexaoLumbraEstoque, pending.as_text(row, 1),
                                std::chrono::milliseconds::zero());
            std::string_view state;
            if (fate == data::XactFate::committed) state = "queued";
            if (fate == data::XactFate::aborted) state = "dropped";
            if (state.empty()) continue;  // still in progress, or too old to tell: left as it is
            // The settle statement takes an array, so a single id such as 42 is passed as "{42}".
            std::string ids = "{";
            ids += pending.as_text(row, 0);
            ids += '}';
            local_store::transaction([&](Transaction& tx) {
                tx.exec(kSettleSql, Params().set("state", state).set_untyped("ids", ids));
            });
        }
        const ResultSet printing = local_store::read(
            kLeftPrintingSql, of_this_store().set("instance", local_store::instance()));
        for (int row = 0; row < printing.row_count(); ++row) {
            // Either sign is enough: the instance is known to be gone, or the row has not changed
            // for 10 minutes.
            if (!printing.as_bool(row, 2) && !local_store::instance_gone(printing.as_text(row, 1)))
                continue;
            local_store::transaction([&](Transaction& tx) {
                tx.exec(kRequeueSql, Params().set_untyped("id", printing.as_text(row, 0)));
            });
        }
    }

    void report_waiting() {
        const ResultSet waiting = local_store::read(
            kWaitingSql, of_this_store().set(
                             "age", static_cast<std::int32_t>(timing_.waiting_too_long.count())));
        for (int row = 0; row < waiting.row_count(); ++row) {
            const std::int64_t id = waiting.as_int64(row, 0);
            // Each job is reported once in the worker's life, however long it goes on waiting; a
            // new worker starts with an empty set and reports it again.
            if (!reported_.insert(id).second) continue;
            std::string text = "Print job " + std::to_string(id) + " (" + waiting.as_text(row, 1) +
                               ", table " + waiting.as_text(row, 2) + ", " +
                               waiting.as_text(row, 3) + ") has waited " + waiting.as_text(row, 5) +
                               " s to print";
            if (const std::string cause = waiting.as_text(row, 4); !cause.empty())
                text += ": " + cause;
            report_(text + ".");
        }
    }

    // Claims the next job and prints it; false when there was none.
    bool print_one() {
        // The claim commits before anything is printed, so no row lock is held while a slow
        // printer works, and a crash leaves the row in 'printing', where another instance can find
        // it. The attempts read back already include this try.
        const ResultSet job = local_store::transaction([](Transaction& tx) {
            return tx.exec(kClaimSql, of_this_store().set("instance", local_store::instance()));
        });
        if (job.empty()) return false;
        const std::string id = job.as_text(0, "id");
        const std::string port = job.as_text(0, "port");
        const bool reprint = job.as_bool(0, "reprint");
        std::string text = job.as_text(0, "texto");
        // The heading goes on the text in memory and the stored payload stays as it was, so a job
        // tried several times does not gather several headings.
        if (reprint) text = print::ticket_text(journal::reprint_lines(text));

        print::PrinterSettings settings;
        settings.model_number = job.as_int(0, "model");
        settings.port = port;
        print::PosPrinter printer(std::move(settings));
        try {
            printer.activate();
            // Encoded here for the digest and size; the printer is given the text itself.
            const std::string bytes = printer.encode(text);
            const print::Delivery delivery = printer.print(text);
            note_status(port, "ok");
            // Marked done after the printer has finished. Were it marked before, a crash in
            // between would lose the ticket; this way it comes out again under the reprint
            // heading.
            local_store::transaction([&](Transaction& tx) {
                tx.exec(kDoneSql, Params()
                                      .set("outcome", print::delivery_name(delivery))
                                      .set("digest", journal::digest(bytes))
                                      .set("size", static_cast<std::int32_t>(std::min<std::size_t>(
                                                       bytes.size(), INT32_MAX)))
                                      .set_untyped("id", id));
            });
        } catch (const print::PrinterError& e) {
            note_status(port, e.what());
            if (e.is_unusable()) {
                // No retry mends a port or model the job names and none exists.
                local_store::transaction([&](Transaction& tx) {
                    tx.exec(kGiveUpSql, Params().set("cause", e.what()).set_untyped("id", id));
                });
            } else {
                // Bytes that had left make the try doubtful, and the next one then prints under
                // the heading.
                retry(id, job.as_int(0, "attempts"), e.bytes_left(), e.what());
            }
        } catch (const StoreError&) {
            throw;  // the job stays claimed; settled as interrupted when this instance is gone
        } catch (const std::exception& e) {
            retry(id, job.as_int(0, "attempts"), false, failure_line(e));
        }
        // True after a failed try as well: a job was claimed, and the next pass may find one for
        // another port without waiting.
        return true;
    }

    // Doubles the wait with each try up to the longest allowed. With a first wait of 2 s and a
    // last of 60 s, tries 1, 2 and 3 give 2, 4 and 8 s, and try 6 reaches 64 s, cut to 60. The
    // loop stops doubling at the limit, so a high number of attempts cannot overflow the wait.
    void retry(const std::string& id, int attempts, bool in_doubt, const std::string& cause) {
        auto wait = timing_.first_retry;
        for (int i = 1; i < attempts && wait < timing_.last_retry; ++i) wait *= 2;
        wait = std::min(wait, timing_.last_retry);
        local_store::transaction([&](Transaction& tx) {
            tx.exec(kRetrySql, Params()
                                   .set("outcome", in_doubt ? journal::kInDoubt : journal::kFailed)
                                   .set("cause", cause)
                                   .set("in_doubt", in_doubt ? "true" : "false")
                                   .set("wait_ms", static_cast<std::int32_t>(wait.count()))
                                   .set_untyped("id", id));
        });
    }

    Report report_;
    Timing timing_;
    std::set<std::int64_t> reported_;
    // Guards stopping_ and woken_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread thread_;
};

// Guards the pointer to the worker, not the worker's own state; wake, snapshot, start and stop all
// take it.
std::mutex worker_mutex;
std::unique_ptr<Worker> worker;

// Prints a ticket once, off the request, as a best effort.
void print_in_background(journal::Ticket ticket) {
    // The ticket moves into the task, so it outlives the request. Nobody waits for the result, so
    // a failure is caught and logged inside.
    blocking::post([ticket = std::move(ticket)]() mutable {
        try {
            journal::print_now(ticket);
        } catch (const std::exception& e) {
            log_line(failure_line(e) + " (a " + std::string(ticket.kind) + " ticket of table " +
                     std::to_string(ticket.codmesa) + " printed without the print queue failed)");
        }
    });
}

}  // namespace

// Settles nothing: rows held but not settled stay pending until the worker decides them by their
// store transaction, and tickets kept in memory go with the object.
Held::~Held() = default;

// To be called inside the store's transaction, whose id it records. The local row is committed on
// its own before that transaction ends, so a crash right after the commit does not lose the
// ticket. When the row cannot be written, the ticket waits in memory for settle instead, and the
// write goes on.
void Held::hold(Transaction& store_tx, journal::Ticket ticket) {
    if (local_store::ready()) {
        // The store's own failure here is the write's; the local store's costs the queue only.
        const std::string xact = data::current_xact(store_tx);
        try {
            print::PosPrinter printer({.model_number = ticket.model, .port = ticket.port});
            const std::string text = print::ticket_text(ticket.lines);
            const std::string bytes = printer.encode(text);
            const ResultSet id = local_store::transaction(
                [&](Transaction& tx) {
                    return tx.exec(
                        kPendingSql,
                        Params()
                            .set("kind", ticket.kind)
                            .set("codmesa", ticket.codmesa)
                            .set_untyped("items", integer_array_text<std::int32_t>(ticket.items))
                            .set("printer", printer.model().name)
                            .set("model", ticket.model)
                            .set("port", ticket.port)
                            .set("digest", journal::digest(bytes))
                            .set("size", static_cast<std::int32_t>(
                                             std::min<std::size_t>(bytes.size(), INT32_MAX)))
                            .set("payload", text)
                            .set_untyped("xact", xact)
                            .set("instance", local_store::instance())
                            .set("store", journal::store_key()));
                },
                kWritePathBound);
            // Reached once the local transaction has returned, so settle has ids of stored rows to
            // work with; the return keeps the ticket out of the in-memory list.
            recorded_.push_back(id.as_int64(0, 0));
            return;
        } catch (const std::exception& e) {
            log_line(failure_line(e) + " (a " + std::string(ticket.kind) + " ticket of table " +
                     std::to_string(ticket.codmesa) +
                     " is printed once after the write, unqueued)");
        }
    }
    at_once_.push_back(std::move(ticket));
}

// Ends the hold once the store's transaction is over, either way. It empties its lists as it goes,
// so a second call finds nothing left to do.
void Held::settle(bool committed) noexcept {
    // Taken out of the member before any of them runs. They must not throw, since this function is
    // noexcept.
    std::vector<std::function<void()>> then = std::move(after_commit_);
    after_commit_.clear();
    if (committed)
        for (const auto& f : then) f();
    if (!recorded_.empty()) {
        try {
            local_store::transaction(
                [&](Transaction& tx) {
                    tx.exec(kSettleSql,
                            Params()
                                .set("state", committed ? "queued" : "dropped")
                                .set_untyped("ids", integer_array_text<std::int64_t>(recorded_)));
                },
                kWritePathBound);
        } catch (const std::exception& e) {
            log_line(failure_line(e) + " (print jobs " +
                     integer_array_text<std::int64_t>(recorded_) +
                     " are left pending: the print queue settles them by their store transaction)");
        }
        // Forgotten even when the update failed, because from then on the rows are the worker's to
        // settle.
        recorded_.clear();
        // Saves the new jobs from waiting for the worker's next poll.
        if (committed) wake();
    }
    // After a rollback the tickets in memory are simply discarded: what they announce did not
    // happen.
    if (committed) {
        for (journal::Ticket& ticket : at_once_) {
            log_line("No local database: a " + std::string(ticket.kind) + " ticket of table " +
                     std::to_string(ticket.codmesa) + " is printed once, not queued");
            try {
                print_in_background(std::move(ticket));
            } catch (const std::exception& e) {
                log_line(failure_line(e) + " (a ticket was not printed)");
            }
        }
    }
    at_once_.clear();
}

// While a worker exists, another start does nothing and its report and timing are ignored.
void start(Report report, Timing timing) {
    std::lock_guard lock(worker_mutex);
    if (!worker) worker = std::make_unique<Worker>(std::move(report), timing);
}

void stop() noexcept {
    // Takes the worker out under the lock but destroys it on return, after the lock is released.
    // Its destructor joins a thread that may still be printing, and wake or snapshot would be held
    // up all that time otherwise.
    std::unique_ptr<Worker> going;
    {
        std::lock_guard lock(worker_mutex);
        going = std::move(worker);
    }
}

void wake() noexcept {
    // Holding the lock through the call keeps stop from taking and destroying the worker in the
    // middle of it.
    std::lock_guard lock(worker_mutex);
    if (worker) worker->wake();
}

void note_status(const std::string& port, const std::string& status) {
    {
        const std::lock_guard lock(status_mutex());
        // A port not seen before starts with an empty string, so its first "ok" counts as a change
        // and is announced too.
        std::string& last = last_status()[port];
        if (last == status) return;
        last = status;
    }
    // A change of the printer's state is news for the screens and the admin page.
    json::ObjectWriter w;
    // The text "ok" is the one good status; any other is sent as a failure with that text as its
    // cause.
    w.begin_object().key("porta").string(port).key("estado").string(status == "ok" ? "ok"
                                                                                   : "falha");
    if (status != "ok") w.key("causa").string(status);
    w.end_object();
    events::announce_local(events::kImpressora, w.take());
}

// The printers' statuses come from memory and are filled in even without a local database. The
// queue's figures count when available is set, which happens after both reads succeed; a failure
// between them can leave some figures filled in with available still false.
Snapshot snapshot() {
    Snapshot s;
    {
        const std::lock_guard lock(status_mutex());
        s.last_status = last_status();
    }
    if (!local_store::ready()) return s;
    try {
        // Used when no worker is running; otherwise the count follows the worker's own limit, so
        // it agrees with what gets reported.
        std::int32_t age = 60;
        {
            std::lock_guard lock(worker_mutex);
            if (worker) age = static_cast<std::int32_t>(worker->timing().waiting_too_long.count());
        }
        const ResultSet queue = local_store::read(kQueueSql, of_this_store().set("age", age));
        if (!queue.empty()) {
            s.queued = queue.as_int64(0, 0);
            s.oldest_seconds = queue.as_double(0, 1);
            s.waiting_too_long = queue.as_int64(0, 2);
        }
        const ResultSet jobs = local_store::read(kJobsSql, of_this_store());
        for (int row = 0; row < jobs.row_count(); ++row) {
            s.jobs.push_back({jobs.as_text(row, 0), jobs.as_text(row, 1), jobs.as_text(row, 2),
                              jobs.as_int64(row, 3)});
        }
        s.available = true;
    } catch (const std::exception& e) {
        log_line(failure_line(e) + " (the print queue's metrics)");
    }
    return s;
}

}  // namespace dz::services::print_queue
