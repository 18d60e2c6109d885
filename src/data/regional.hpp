#pragma once
// The machine's regional settings: decimal and thousands separators, the short
// date format and the long time format. Read once at start from the process
// locale (LC_ALL / LC_NUMERIC / LC_TIME / LANG) through newlocale and
// nl_langinfo_l; the process locale itself is never changed.
//
// Formats are kept in strftime form as the locale gives them ("%d/%m/%Y",
// "%T"); the separators are the literal text between the first two fields.

#include <optional>
#include <string>
#include <string_view>

namespace dz::data {

class Regional {
  public:
    // Every argument as the locale's nl_langinfo would give it. Separators are
    // UTF-8 text (usually one byte; some locales group with U+202F).
    Regional(std::string decimal_separator, std::string thousands_separator,
             const std::string& short_date_format, const std::string& long_time_format,
             std::string am = "AM", std::string pm = "PM");

    // The locale named by the environment, or "C" when that locale is not installed.
    [[nodiscard]] static Regional from_environment();
    // A named locale ("pt_BR.UTF-8"); raises dz::Error when it is not installed.
    [[nodiscard]] static Regional from_locale(const char* name);

    [[nodiscard]] const std::string& decimal_separator() const noexcept { return decimal_; }
    [[nodiscard]] const std::string& thousands_separator() const noexcept { return thousands_; }
    [[nodiscard]] const std::string& date_separator() const noexcept { return date_sep_; }
    [[nodiscard]] const std::string& time_separator() const noexcept { return time_sep_; }
    [[nodiscard]] const std::string& short_date_format() const noexcept { return date_fmt_; }
    [[nodiscard]] const std::string& long_time_format() const noexcept { return time_fmt_; }

    // A date in the short date format ("17/04/2023" for pt_BR).
    [[nodiscard]] std::string format_short_date(int year, unsigned month, unsigned day) const;
    // DD/MM/YYYY with this machine's date separator, whatever the short date format.
    void append_dd_mm_yyyy(std::string& out, int year, unsigned month, unsigned day) const;

    // A time of day in the long time format ("14:05:09" for pt_BR's %T).
    [[nodiscard]] std::string format_long_time(int hour, int minute, int second) const;
    // The current local time in the long time format.
    [[nodiscard]] std::string now_long_time() const;

    // A number with `decimals` fixed decimals, this machine's decimal separator and,
    // when asked, its thousands separator ("#,##0.00" style). The value is first
    // taken to 15 significant digits, then rounded half away from zero, so 2.675
    // gives 2,68 as a person expects.
    [[nodiscard]] std::string format_fixed(double value, int decimals, bool thousands) const;

    // A decimal number written with this machine's decimal separator: optional
    // blanks around it, a sign, digits, at most one separator, an optional
    // exponent. No thousands separators. Nothing else parses.
    [[nodiscard]] std::optional<double> parse_number(std::string_view text) const;

  private:
    std::string decimal_;
    std::string thousands_;
    std::string date_fmt_;
    std::string time_fmt_;
    std::string am_;
    std::string pm_;
    std::string date_sep_;
    std::string time_sep_;
};

// The process-wide settings: from the environment on first use unless
// install_regional ran before. Install during start-up, before serving.
const Regional& regional();
void install_regional(Regional settings);

}  // namespace dz::data
