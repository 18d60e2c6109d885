#include "model/uPedidosClass.hpp"

#include <cstdio>

#include "model/record_io.hpp"

namespace dz::model {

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
