#pragma once
// Result set to the JSON array text that list operations answer: one object per
// row, one member per column keyed by the column name unchanged, values by the
// column's type. Every conversion uses the same fixed rendering: dates
// DD/MM/YYYY, times hh:nn:ss.zzz, money 0.00##, timestamps ISO 8601 with "Z",
// byte strings Base64, null as null. Only the separators come from `regional`.

#include <string>

#include "data/regional.hpp"
#include "data/result_set.hpp"

namespace dz::data {

// The compact list text ("[]" for no rows). A column whose type has no JSON
// form (interval, arrays, uuid, enums, ...) raises dz::Error with
// "Cannot find type for field \"<name>\"" before anything is written.
[[nodiscard]] std::string dataset_to_json(const ResultSet& rows, const Regional& regional);

// Standard Base64 (A–Z a–z 0–9 + /, "=" padding, no line breaks).
void append_base64(std::string& out, std::string_view bytes);

}  // namespace dz::data
