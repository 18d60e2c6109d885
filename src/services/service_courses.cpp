#include "services/service_courses.hpp"

#include <charconv>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "data/dataset_json.hpp"
#include "data/regional.hpp"

namespace dz::services::detail {

std::string run_list(std::string_view sql, const data::Params& params) {
    data::Connection connection(data::kConexaoLumbraEstoque);
    const auto rows = connection.query(sql, params);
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

std::int32_t to_int32(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes a minus sign but not a plus sign; "+-5" stays invalid.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw ConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

}  // namespace dz::services::detail
