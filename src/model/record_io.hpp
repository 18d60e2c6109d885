#pragma once
// Record writing and row reading over visit_fields, for any of the records.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "data/result_set.hpp"
#include "model/record_fields.hpp"

namespace dz::model {

// "2023-04-17T14:05:09.000": how a date-time field is written.
[[nodiscard]] std::string iso_date_time(DateTime value);

namespace detail {

struct FieldWriter {
    json::ObjectWriter& w;
    void operator()(std::string_view name, std::int32_t value) { w.key(name).integer(value); }
    void operator()(std::string_view name, double value) { w.key(name).number(value); }
    void operator()(std::string_view name, bool value) { w.key(name).boolean(value); }
    void operator()(std::string_view name, const std::string& value) { w.key(name).string(value); }
    void operator()(std::string_view name, DateTime value) {
        w.key(name).string(iso_date_time(value));
    }
    void operator()(std::string_view name, MoneyField<const std::int64_t> value) {
        w.key(name).number(money_to_double(value.value));
    }
};

// Reads the fields whose columns the result set has; the others keep their
// values. A null reads as the field's default (ResultSet's typed reads).
struct FieldReader {
    const data::ResultSet& rows;
    int row;
    const std::vector<int>& columns;  // per field, in field order; -1 when absent
    std::size_t next = 0;

    int column() { return columns[next++]; }
    void operator()(std::string_view, std::int32_t& field) {
        if (const int c = column(); c >= 0) field = rows.as_int(row, c);
    }
    void operator()(std::string_view, double& field) {
        if (const int c = column(); c >= 0) field = rows.as_double(row, c);
    }
    void operator()(std::string_view, bool& field) {
        if (const int c = column(); c >= 0) field = rows.as_bool(row, c);
    }
    void operator()(std::string_view, std::string& field) {
        if (const int c = column(); c >= 0) field = rows.as_text(row, c);
    }
    void operator()(std::string_view, MoneyField<std::int64_t> field) {
        if (const int c = column(); c >= 0)
            field.value = static_cast<std::int64_t>(
                std::nearbyint(rows.as_double(row, c) * static_cast<double>(kMoneyScale)));
    }
    void operator()(std::string_view, DateTime&) { column(); }  // no answer record has one
};

template <class R>
std::vector<int> column_map(const data::ResultSet& rows) {
    std::vector<int> columns;
    R probe{};
    visit_fields(
        probe, [&](std::string_view name, auto&&) { columns.push_back(rows.column_index(name)); });
    return columns;
}

}  // namespace detail

template <class R>
void write_record(json::ObjectWriter& w, const R& record) {
    w.begin_object();
    visit_fields(record, detail::FieldWriter{w});
    w.end_object();
}

template <class R>
[[nodiscard]] std::string record_to_json(const R& record) {
    json::ObjectWriter w;
    write_record(w, record);
    return w.take();
}

template <class R>
[[nodiscard]] std::string records_to_json(const std::vector<R>& records) {
    json::ObjectWriter w;
    w.begin_array();
    for (const R& record : records) write_record(w, record);
    w.end_array();
    return w.take();
}

// A record from one row: each field from the column of the same name, when the
// result set has it; fields without a column keep their defaults.
template <class R>
[[nodiscard]] R from_row(const data::ResultSet& rows, int row) {
    const auto columns = detail::column_map<R>(rows);
    R record{};
    visit_fields(record, detail::FieldReader{rows, row, columns});
    return record;
}

// Every row, in order; the column lookup is done once.
template <class R>
[[nodiscard]] std::vector<R> from_rows(const data::ResultSet& rows) {
    const auto columns = detail::column_map<R>(rows);
    std::vector<R> records(static_cast<std::size_t>(rows.row_count()));
    for (int r = 0; r < rows.row_count(); ++r)
        visit_fields(records[static_cast<std::size_t>(r)], detail::FieldReader{rows, r, columns});
    return records;
}

}  // namespace dz::model
