#pragma once
// The durable print queue: tickets no request waits for (an item's
// cancellation or change reaching the kitchen). A write that changes a
// printed item holds its ticket inside the store transaction:
//
//     print_queue::Held held;
//     run_write_then(kErro, [&](Transaction& tx) { ...; held.hold(tx, ticket); ... },
//                    [&](bool committed) { held.settle(committed); });
//
// hold() reads the store transaction's id (pg_current_xact_id()) and records
// the job in the local store as "pending" with it, committed there at once;
// settle() makes it "queued" once the store committed, "dropped" after a
// rollback. A job left pending by a crash is settled by the worker with
// pg_xact_status() of that id on the store. So a job exists exactly when its
// write committed, whoever crashed where.
//
// The worker (one per process, a thread of its own) prints queued jobs in
// order, one port at a time, retrying after 2 s, doubling to 60 s, while the
// printer refuses, is off or reports a fault; a job whose port or model names
// nothing that exists ("Porta não definida") fails at once, for good. Instances sharing the local
// store claim a job with FOR UPDATE SKIP LOCKED, so each prints it once. A job
// whose attempt broke after bytes left is in doubt: it prints again only
// under a first line "REIMPRESSÃO".
//
// Without a local store ready, a held ticket is printed once, as a best
// effort, in the background after the store commits; the log says so.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data/UPoolConnection.hpp"
#include "services/print_journal.hpp"

namespace dz::services::print_queue {

class Held {
  public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();  // a ticket never settled is left to pg_xact_status()

    // Records the ticket pending under store_tx's id; without a local store,
    // keeps it to print once the write committed.
    void hold(data::Transaction& store_tx, journal::Ticket ticket);
    // After the store's commit (true) or rollback (false).
    void settle(bool committed) noexcept;
    // What else follows the held tickets once the write committed (a screen's
    // flag); `then` must not throw. Dropped after a rollback.
    void after_commit(std::function<void()> then) { after_commit_.push_back(std::move(then)); }

  private:
    std::vector<std::function<void()>> after_commit_;
    std::vector<std::int64_t> recorded_;    // ids in dazavud.print_job, pending
    std::vector<journal::Ticket> at_once_;  // no local store: printed after the commit
};

// What the worker has to say (a job waiting too long, once each): the console and the log.
using Report = std::function<void(const std::string&)>;

struct Timing {
    std::chrono::milliseconds first_retry{2000};
    std::chrono::milliseconds last_retry{60000};
    std::chrono::milliseconds poll{500};            // a look for jobs another instance queued
    std::chrono::seconds pending_settle_after{30};  // a pending job this old is a crash's
    std::chrono::seconds waiting_too_long{60};      // reported once, shown in the metrics
};

// Starts the process's worker (once; later calls do nothing). Made at
// start-up after the local store's keeper; stop() before it goes.
void start(Report report, Timing timing = {});
void stop() noexcept;
// Wakes the worker: a job was queued.
void wake() noexcept;

// The last thing a printer's port said: "ok", or the cause of its refusal.
void note_status(const std::string& port, const std::string& status);

// For /metrics.
struct Snapshot {
    bool available = false;  // the local store answered
    std::int64_t queued = 0;
    double oldest_seconds = 0;  // the oldest queued job's age
    std::int64_t waiting_too_long = 0;
    struct Jobs {
        std::string kind, port, outcome;
        std::int64_t count = 0;
    };
    std::vector<Jobs> jobs;
    std::map<std::string, std::string> last_status;  // port -> "ok" or the last refusal's cause
};
[[nodiscard]] Snapshot snapshot();

}  // namespace dz::services::print_queue
