#include "model/uPedidosClass.hpp"

#include <charconv>
#include <cstdio>

#include "model/record_io.hpp"

namespace dz::model {

std::string money_text(std::int64_t ten_thousandths) {
    const bool negative = ten_thousandths < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ten_thousandths)
                                             : static_cast<std::uint64_t>(ten_thousandths);
    char frac[8];
    std::snprintf(frac, sizeof frac, "%04u", static_cast<unsigned>(magnitude % kMoneyScale));
    // Appended piece by piece: an operator+ chain starting with a literal
    // draws a false -Wrestrict from GCC 12 at -O3.
    std::string text(negative ? "-" : "");
    text.append(std::to_string(magnitude / kMoneyScale)).append(".").append(frac);
    return text;
}

std::string iso_date_time(DateTime value) {
    const auto day = std::chrono::floor<std::chrono::days>(value);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{value - day};
    char buf[40];
    std::snprintf(
        buf, sizeof buf, "%.4d-%.2u-%.2uT%.2d:%.2d:%.2d.%.3d", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return buf;
}

std::string to_json(const TMesasItens& item) { return record_to_json(item); }
std::string to_json(const TAdicionais& adicional) { return record_to_json(adicional); }
std::string to_json(const TPreferencias& preferencia) { return record_to_json(preferencia); }

}  // namespace dz::model
