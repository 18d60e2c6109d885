#pragma once
// One statement's rows, read in the binary result format. Owns its PGresult.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_result;

namespace dz::data {

class TimeZone;

class ResultSet {
  public:
    ResultSet() = default;
    // money_scale: 10^(fraction digits of the store's currency), learnt per connection.
    ResultSet(pg_result* result, std::int64_t money_scale);
    // session_zone: the store session's TimeZone, for timestamptz columns.
    ResultSet(pg_result* result, std::int64_t money_scale,
              std::shared_ptr<const TimeZone> session_zone);
    ResultSet(ResultSet&& other) noexcept;
    ResultSet& operator=(ResultSet&& other) noexcept;

    [[nodiscard]] int row_count() const noexcept { return rows_; }
    [[nodiscard]] int column_count() const noexcept { return columns_; }
    [[nodiscard]] bool empty() const noexcept { return row_count() == 0; }

    // The column name as the store reports it (unquoted names come back lower case).
    [[nodiscard]] std::string_view column_name(int col) const;
    [[nodiscard]] unsigned column_type(int col) const;            // a pg::Oid value
    [[nodiscard]] int column_index(std::string_view name) const;  // -1 when absent
    [[nodiscard]] std::int64_t money_scale() const noexcept { return money_scale_; }

    [[nodiscard]] bool is_null(int row, int col) const;
    [[nodiscard]] std::string_view bytes(int row, int col) const;  // the raw binary value
    // The raw binary value, or nothing for null: one bounds check for both.
    [[nodiscard]] std::optional<std::string_view> value(int row, int col) const;
    // value() without the bounds check, for loops over row_count() and
    // column_count() of a non-empty set: row and col must be in range.
    [[nodiscard]] std::optional<std::string_view> value_unchecked(int row, int col) const noexcept;

    // A timestamp as the store shows it, in microseconds since 2000-01-01 00:00:00:
    // timestamp gives the stored value; timestamptz (a UTC instant on the wire)
    // gives the wall clock of the session's TimeZone, as the store's text would.
    [[nodiscard]] std::int64_t wall_timestamp(int row, int col) const;

    // Typed reads that convert between the store's types as a data-access
    // layer does: a null gives 0, empty text or false; text that does not
    // convert to the number asked for raises ConvertError.
    [[nodiscard]] std::int64_t as_int64(int row, int col) const;
    [[nodiscard]] std::int32_t as_int(int row, int col) const;
    [[nodiscard]] double as_double(int row, int col) const;
    // as_text: char(n) values lose their trailing blanks (the padding of the
    // type, not data); text and varchar keep theirs. Numbers, dates and times
    // come out in a locale-independent form: "-12.50", "2023-04-17",
    // "14:05:09", "2023-04-17 14:05:09" (timestamptz as wall_timestamp), money
    // as a plain decimal with the currency's fraction digits, bool "True"/"False",
    // bytea as "\x..." hex.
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
    void check(int row, int col) const;

    std::unique_ptr<pg_result, Clear> result_;
    int rows_ = 0;  // read once: libpq checks its argument on every call
    int columns_ = 0;
    std::int64_t money_scale_ = 100;
    std::shared_ptr<const TimeZone> session_zone_;
};

}  // namespace dz::data
