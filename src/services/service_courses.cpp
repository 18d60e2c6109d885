#include "services/service_courses.hpp"

#include "common/json_text.hpp"
#include "data/dataset_json.hpp"
#include "data/regional.hpp"

namespace dz::services::detail {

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
}

void travar_id_item(data::Transaction& tx, std::int32_t id) {
    tx.exec("select pg_advisory_xact_lock(:chave, :id)",
            data::Params().set("chave", kLockItemId).set("id", id));
}

}  // namespace dz::services::detail
