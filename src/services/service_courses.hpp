#pragma once
// The two shapes every table-order operation takes: the transactional write
// course and the list course, plus the small answer texts they share.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/commit_witness.hpp"
#include "common/error.hpp"
#include "common/incident.hpp"
#include "data/UPoolConnection.hpp"
#include "data/xact_status.hpp"
#include "services/events.hpp"

namespace dz::services::detail {

inline constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
inline constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";

// How long past its operation's deadline a write whose COMMIT got no answer
// (often at that deadline) may still ask the store its fate before it
// answers 503: the rollback's grace a write's answer always had.
inline constexpr std::chrono::seconds kSettleGrace{1};

// The fate of a write's transaction whose COMMIT got no answer, asked again
// and again (a new connection each time) until known or `until` (at least
// kSettleGrace from now) has passed; counts the write in doubt and how it
// was settled. Never throws.
data::XactFate settle_in_doubt(const std::string& xact,
                               std::chrono::steady_clock::time_point until) noexcept;

// The 503 a write answers when its fate stayed unknown.
StoreError in_doubt_error(const StoreError& cause);

// Transactional write course. The connection and the start of the transaction
// stay outside the guard: a store that cannot be reached is the caller's error
// response. Inside it, `statements(tx)` runs and answers the success text (or
// the failure text when a guard on the arguments skipped the work); the
// transaction then commits. Any failure inside rolls back and answers
// `failure(e)`; a failing rollback escapes like a failing start. Then
// `settled(committed)` runs once the transaction has committed (true) or
// rolled back (false): what must follow the store's decision (a queued
// ticket). settled must not throw. run_write_or is the course without it.
//
// Before COMMIT the course takes the transaction's id and tells the request's
// commit witness (a keyed write's shared key) the id and the answer. A COMMIT
// that gets no answer is settled by that id: committed, the write answers as
// if it had; rolled back, as a failure; still unknown by its deadline, it
// raises StoreError in_doubt() with status 503, and settled() is not called
// (a held ticket is settled later by the print queue, by the same id).
template <class Statements, class Failure, class Settled>
std::string run_write_or_then(Statements&& statements, Failure&& failure, Settled&& settled) {
    // The tables the statements name, announced once they committed.
    events::Announcements announced;
    data::Connection connection(data::kConexaoLumbraEstoque);
    data::Transaction tx(connection);
    tx.ask_xact_id();  // with BEGIN: no round trip of its own
    std::string answer;
    std::string xact;
    try {
        answer = statements(tx);
        if (tx.begun()) {
            xact = data::current_xact(tx);
            if (CommitWitness* witness = CommitWitness::current())
                witness->before_commit(xact, answer);
        }
        tx.commit();
    } catch (const StoreError& e) {
        if (!e.in_doubt()) {
            tx.rollback();
            settled(false);
            return failure(e);
        }
        switch (settle_in_doubt(xact, connection.deadline())) {
            case data::XactFate::committed:
                announced.committed();
                settled(true);
                return answer;
            case data::XactFate::aborted:
                settled(false);
                return failure(e);
            default:
                if (CommitWitness* witness = CommitWitness::current()) witness->left_in_doubt();
                throw in_doubt_error(e);
        }
    } catch (const std::exception& e) {
        // A store that could not start the transaction fails the request as
        // one that could not give a connection does.
        if (tx.failed_to_begin()) throw;
        tx.rollback();
        settled(false);
        return failure(e);
    }
    announced.committed();
    settled(true);
    return answer;
}

template <class Statements, class Failure>
std::string run_write_or(Statements&& statements, Failure&& failure) {
    return run_write_or_then(std::forward<Statements>(statements), std::forward<Failure>(failure),
                             [](bool) noexcept {});
}

// A write's failure that its answer does not describe ("ERRO"): its detail in the log.
inline void log_write_failure(const std::exception& e) {
    log_error(failure_line(e) + " (a write answered its failure text; nothing was written)");
}

// The write course whose every failure answers the same text.
template <class Statements>
std::string run_write(std::string_view failure, Statements&& statements) {
    return run_write_or(std::forward<Statements>(statements), [failure](const std::exception& e) {
        log_write_failure(e);
        return std::string(failure);
    });
}

// The write course whose every failure answers the same text, then settled(committed).
template <class Statements, class Settled>
std::string run_write_then(std::string_view failure, Statements&& statements, Settled&& settled) {
    return run_write_or_then(
        std::forward<Statements>(statements),
        [failure](const std::exception& e) {
            log_write_failure(e);
            return std::string(failure);
        },
        std::forward<Settled>(settled));
}

// List course: one read outside any transaction. No rows, or rows that do
// not render, answer empty text; a store or statement failure escapes.
std::string run_list(std::string_view sql, const data::Params& params);

// The rows of a result set as a list text (empty text when rendering fails).
std::string render_list(const data::ResultSet& rows);

// A compact one-member object whose value is a JSON string: {"key":"value"}.
std::string envelope(std::string_view key, std::string_view value);

// The first keys of the store's advisory locks we take (pg_advisory_xact_lock
// with two keys): one space of our own, two values in it.
inline constexpr std::int32_t kLockItemId = 17530;       // an add's item id
inline constexpr std::int32_t kLockTableNumber = 17531;  // a table's number

// Every writer of a table's rows, items or total (opening it included) takes
// this first: the lock of the table's number, ours alone, which exists before
// the table's row does (a row being inserted and not yet committed is seen by
// no other writer's row lock), then the row locks of the table's arqmesas rows
// by id. Writers on one table then queue behind each other, each one sums the
// items after the previous one committed, and since all of them lock in the
// same order the store never has to break a deadlock. An add takes one lock
// before these, its item id's, which no other writer takes.
void travar_mesa(data::Transaction& tx, std::int32_t codmesa);

// Announces the table to the devices' event streams (services/events.hpp)
// once the running write committed, for a writer of its items that does not
// take travar_mesa (which announces it too).
void anunciar_mesa(std::int32_t codmesa);

// An add's lock of its item id: adds of one id queue behind each other, even
// on a table with no row to lock (an item on a table never opened).
void travar_id_item(data::Transaction& tx, std::int32_t id);

}  // namespace dz::services::detail
