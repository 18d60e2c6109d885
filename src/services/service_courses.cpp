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

}  // namespace dz::services::detail
