#include "services/service_courses.hpp"

#include <algorithm>

#include "common/fiber.hpp"
#include "common/json_text.hpp"
#include "common/metrics.hpp"
#include "data/dataset_json.hpp"
#include "data/regional.hpp"
#include "services/events.hpp"

namespace dz::services::detail {

data::XactFate settle_in_doubt(const std::string& xact,
                               std::chrono::steady_clock::time_point deadline) noexcept {
    auto& store = metrics::store();
    metrics::add(store.in_doubt);
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + kSettleGrace);
    data::XactFate fate = data::XactFate::unknown;
    std::string last_failure;
    while (!xact.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        try {
            fate = data::xact_fate(data::kConexaoLumbraEstoque, xact, left);
            if (fate == data::XactFate::committed || fate == data::XactFate::aborted) break;
        } catch (const std::exception& e) {
            last_failure = failure_line(e);
        }
        // Still open (its session not yet ended), or the store away: again shortly.
        fiber::sleep_until(
            std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    }
    const std::size_t slot = fate == data::XactFate::committed ? 0
                             : fate == data::XactFate::aborted ? 1
                                                               : 2;
    metrics::add(store.settled[slot]);
    try {
        static constexpr std::string_view kHow[] = {"committed", "rolled back", "still unknown"};
        std::string line =
            "A write's COMMIT got no answer; its transaction " + xact + " was found ";
        line.append(kHow[slot]);
        if (slot == 2 && !last_failure.empty()) line.append(" (").append(last_failure).append(")");
        if (slot == 2) line.append(": answered 503, its Idempotency-Key kept for its repeat");
        log_error(line);
    } catch (...) {
        // The counts above say it still.
    }
    return fate;
}

StoreError in_doubt_error(const StoreError& cause) {
    return StoreError(cause.what(), std::string(kSqlStateInDoubt),
                      "O banco de dados não confirmou a gravação: ela pode ter sido feita. "
                      "Repita o pedido com o mesmo Idempotency-Key para saber.",
                      503);
}

std::string run_list(std::string_view sql, const data::Params& params) {
    const auto rows = data::read(data::kConexaoLumbraEstoque, sql, params);
    if (rows.empty()) return {};
    return render_list(rows);
}

std::string render_list(const data::ResultSet& rows) {
    try {
        return data::dataset_to_json(rows, data::regional());
    } catch (const std::exception&) {
        return {};
    }
}

std::string envelope(std::string_view key, std::string_view value) {
    std::string out = "{";
    json::append_object_string(out, key);
    out += ':';
    json::append_object_string(out, value);
    out += '}';
    return out;
}

void travar_mesa(data::Transaction& tx, std::int32_t codmesa) {
    // One round trip: the number's lock is a condition on no row, which the
    // store evaluates once before it reads any row (so also when there is
    // none); its rows then need no order, since every writer holds the
    // number's lock before it locks them (and a back office's arqmesas need
    // not have an id).
    tx.exec(
        "select 1 from arqmesas where codmesa = :codmesa"
        " and (select pg_advisory_xact_lock(:chave, :codmesa)) is not null"
        " for update",
        data::Params().set("chave", kLockTableNumber).set("codmesa", codmesa));
    // Announced to the devices once the write committed (events.hpp).
    events::Announcements::table(codmesa);
}

void anunciar_mesa(std::int32_t codmesa) { events::Announcements::table(codmesa); }

void travar_id_item(data::Transaction& tx, std::int32_t id) {
    tx.exec("select pg_advisory_xact_lock(:chave, :id)",
            data::Params().set("chave", kLockItemId).set("id", id));
}

}  // namespace dz::services::detail
