#pragma once
// One statement's rows, read in the binary result format. Owns its PGresult.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pg_result;

namespace dz::data {

class ResultSet {
public:
    ResultSet() = default;
    // money_scale: 10^(fraction digits of the store's currency), learnt per connection.
    ResultSet(pg_result* result, std::int64_t money_scale);

    [[nodiscard]] int row_count() const noexcept;
    [[nodiscard]] int column_count() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return row_count() == 0; }

    // The column name as the store reports it (unquoted names come back lower case).
    [[nodiscard]] std::string_view column_name(int col) const;
    [[nodiscard]] unsigned column_type(int col) const;  // a pg::Oid value
    [[nodiscard]] int column_index(std::string_view name) const;  // -1 when absent
    [[nodiscard]] std::int64_t money_scale() const noexcept { return money_scale_; }

    [[nodiscard]] bool is_null(int row, int col) const;
    [[nodiscard]] std::string_view bytes(int row, int col) const;  // the raw binary value

    // Typed reads that convert between the store's types as a data-access
    // layer does: a null gives 0, empty text or false; text that does not
    // convert to the number asked for raises ConvertError.
    [[nodiscard]] std::int64_t as_int64(int row, int col) const;
    [[nodiscard]] std::int32_t as_int(int row, int col) const;
    [[nodiscard]] double as_double(int row, int col) const;
    [[nodiscard]] std::string as_text(int row, int col) const;
    [[nodiscard]] bool as_bool(int row, int col) const;

    // The same, by column name; an unknown name raises Error.
    [[nodiscard]] std::int32_t as_int(int row, std::string_view name) const;
    [[nodiscard]] double as_double(int row, std::string_view name) const;
    [[nodiscard]] std::string as_text(int row, std::string_view name) const;
    [[nodiscard]] bool as_bool(int row, std::string_view name) const;

private:
    struct Clear {
        void operator()(pg_result* r) const noexcept;
    };
    std::unique_ptr<pg_result, Clear> result_;
    std::int64_t money_scale_ = 100;
};

}  // namespace dz::data
