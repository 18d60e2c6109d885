#pragma once
// Field types shared by the records. Each record header provides
// visit_fields(record, visitor), calling visitor(name, field) for every field in
// the record's order; binding, writing and row reading are all built on it.

#include <chrono>
#include <cstdint>
#include <string>

namespace dz::model {

// A date and time as written, without a time zone. The default is the zero
// date-time (1970-01-01 00:00:00.000).
using DateTime = std::chrono::local_time<std::chrono::milliseconds>;

// Money is a fixed-point count of ten-thousandths (four decimals, exact).
inline constexpr std::int64_t kMoneyScale = 10'000;

[[nodiscard]] inline double money_to_double(std::int64_t ten_thousandths) noexcept {
    return static_cast<double>(ten_thousandths) / static_cast<double>(kMoneyScale);
}

// The visitor sees a money field as this wrapper, so it can tell it from a plain integer.
template <class Int>
struct MoneyField {
    Int& value;
};
template <class Int>
[[nodiscard]] MoneyField<Int> money(Int& value) noexcept {
    return {value};
}

}  // namespace dz::model
