/*
 * Turns locale data into date, time and number text, and reads numbers back from text. A factory
 * opens a locale_t, copies out the strings it needs and frees the handle, so a finished Regional
 * depends on no locale object. The constructor breaks composite conversions apart, then reads the
 * separators from the result. Dates and times go through expand, while format_fixed works on a
 * string of decimal digits. One shared instance sits in slot(), which regional() reads and
 * install_regional replaces.
 */
#include "data/regional.hpp"

#include <langinfo.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <type_traits>

#include "common/error.hpp"

namespace dz::data {

namespace {

struct LocaleFree {
    void operator()(locale_t loc) const noexcept { freelocale(loc); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree>;

// Composite conversions become their parts, so the separators can be found
// and the formatter needs only the simple fields.
std::string expand_composites(std::string_view fmt) {
    std::string out;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            out.push_back(fmt[i]);
            continue;
        }
        const char c = fmt[i + 1];
        switch (c) {
            case 'D':
                out += "%m/%d/%y";
                break;
            case 'F':
                out += "%Y-%m-%d";
                break;
            case 'T':
                out += "%H:%M:%S";
                break;
            case 'R':
                out += "%H:%M";
                break;
            case 'r':
                out += "%I:%M:%S %p";
                break;
            // Copied and skipped as a pair, so in "%%D" the second % cannot join the D and turn
            // into a date.
            default:
                out.push_back('%');
                out.push_back(c);
                break;
        }
        ++i;
    }
    return out;
}

// The literal text between the first and the second field of a format.
std::string separator_of(std::string_view fmt, std::string_view fallback) {
    // For "%-d. %-m" the flag and the letter are skipped and ". " is returned. "%d%m" has nothing
    // between its fields and gives the fallback; with a single field, the text after it counts as
    // the separator.
    const auto first = fmt.find('%');
    if (first == std::string_view::npos) return std::string(fallback);
    std::size_t i = first + 1;
    while (i < fmt.size() &&
           (fmt[i] == '-' || fmt[i] == '_' || fmt[i] == '0' || fmt[i] == 'E' || fmt[i] == 'O'))
        ++i;
    ++i;  // the field letter
    const auto next = fmt.find('%', i);
    const auto sep = fmt.substr(i, next == std::string_view::npos ? fmt.size() - i : next - i);
    return sep.empty() ? std::string(fallback) : std::string(sep);
}

struct Fields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// width counts digits without the sign, so -5 in width 2 gives "-05". A longer value is written in
// full, and a pad of 0 (the null character, not '0') turns padding off.
void append_padded(std::string& out, long value, int width, char pad) {
    char buf[24];
    const bool negative = value < 0;
    const auto res = std::to_chars(buf, buf + sizeof buf, negative ? -value : value);
    const auto len = static_cast<int>(res.ptr - buf);
    if (negative) out.push_back('-');
    if (pad != 0)
        for (int i = len; i < width; ++i) out.push_back(pad);
    out.append(buf, res.ptr);
}

// A small strftime for the numeric fields that date and time formats use; it
// needs no locale object and no tm, so it runs the same on every thread.
void expand(std::string& out, std::string_view fmt, const Fields& f, const std::string& am,
            const std::string& pm) {
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            out.push_back(fmt[i]);
            continue;
        }
        ++i;
        // '\1' stands for the - flag, no padding, and must stay distinct from 0, no flag given.
        // For day 7, "%d" gives 07 and "%-d" gives 7; of several flags the last one counts.
        char pad = 0;  // 0: the field's own padding
        while (i < fmt.size() && (fmt[i] == '-' || fmt[i] == '_' || fmt[i] == '0')) {
            pad = fmt[i] == '-' ? '\1' : fmt[i] == '_' ? ' ' : '0';
            ++i;
        }
        while (i < fmt.size() && (fmt[i] == 'E' || fmt[i] == 'O')) ++i;
        // A format that ends inside a conversion, such as "%-", drops that tail; fmt[i] below
        // would be past the end.
        if (i == fmt.size()) break;
        const auto field = [&](long value, int width, char own_pad) {
            const char p = pad == 0 ? own_pad : pad == '\1' ? '\0' : pad;
            append_padded(out, value, width, p);
        };
        // 0 and 12 both show as 12, and 13 as 1.
        const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
        switch (fmt[i]) {
            case 'd':
                field(f.day, 2, '0');
                break;
            case 'e':
                field(f.day, 2, ' ');
                break;
            case 'm':
                field(f.month, 2, '0');
                break;
            case 'Y':
                field(f.year, 4, '0');
                break;
            case 'y':
                // The second modulo keeps negative years within 0 to 99: -1 gives 99, where a
                // plain % would give -1.
                field(((f.year % 100) + 100) % 100, 2, '0');
                break;
            case 'C':
                field(f.year / 100, 2, '0');
                break;
            case 'H':
                field(f.hour, 2, '0');
                break;
            case 'k':
                field(f.hour, 2, ' ');
                break;
            case 'I':
                field(hour12, 2, '0');
                break;
            case 'l':
                field(hour12, 2, ' ');
                break;
            case 'M':
                field(f.minute, 2, '0');
                break;
            case 'S':
                field(f.second, 2, '0');
                break;
            case 'p':
                out += f.hour < 12 ? am : pm;
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '%':
                out.push_back('%');
                break;
            // Conversions with no case here, such as %B, come out as written, less their flags.
            default:
                out.push_back('%');
                out.push_back(fmt[i]);
        }
    }
}

std::string langinfo(nl_item item, locale_t loc) {
    // Copied at once: the pointer may stop being valid after a later nl_langinfo_l call or once
    // the locale is freed, and the factories free theirs on return.
    const char* value = nl_langinfo_l(item, loc);
    return value ? std::string(value) : std::string();
}

std::optional<Regional> from_locale_handle(locale_t loc) {
    if (loc == nullptr) return std::nullopt;
    return Regional(langinfo(RADIXCHAR, loc), langinfo(THOUSEP, loc), langinfo(D_FMT, loc),
                    langinfo(T_FMT, loc), langinfo(AM_STR, loc), langinfo(PM_STR, loc));
}

// Built on the first call, with other threads waiting until it is done. If that call comes from
// install_regional, the environment is still read first and the outcome then overwritten.
Regional& slot() {
    static Regional instance = Regional::from_environment();
    return instance;
}

}  // namespace

// Members are initialised in the order the class declares them, so the separators must stay
// declared after the formats they are read from. Composites go first: "%T" shows no separator
// until it becomes "%H:%M:%S". An empty decimal separator is replaced because parse_number would
// match it at every position; an empty thousands separator is kept and means no visible grouping.
Regional::Regional(std::string decimal_separator, std::string thousands_separator,
                   const std::string& short_date_format, const std::string& long_time_format,
                   std::string am, std::string pm)
    : decimal_(decimal_separator.empty() ? "." : std::move(decimal_separator)),
      thousands_(std::move(thousands_separator)),
      date_fmt_(expand_composites(short_date_format.empty() ? "%d/%m/%Y" : short_date_format)),
      time_fmt_(expand_composites(long_time_format.empty() ? "%H:%M:%S" : long_time_format)),
      am_(std::move(am)),
      pm_(std::move(pm)),
      date_sep_(separator_of(date_fmt_, "/")),
      time_sep_(separator_of(time_fmt_, ":")) {}

Regional Regional::from_environment() {
    // An empty name makes newlocale read LC_ALL, then LC_NUMERIC / LC_TIME, then LANG.
    LocaleHandle loc(newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr)));
    if (!loc) loc.reset(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)));
    if (auto regional = from_locale_handle(loc.get())) return *std::move(regional);
    return Regional(".", "", "%m/%d/%y", "%H:%M:%S");
}

Regional Regional::from_locale(const char* name) {
    LocaleHandle loc(newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr)));
    auto regional = from_locale_handle(loc.get());
    if (!regional)
        throw Error("Exception", std::string("Locale \"") + name + "\" is not installed");
    return *std::move(regional);
}

std::string Regional::format_short_date(int year, unsigned month, unsigned day) const {
    std::string out;
    expand(out, date_fmt_, Fields{year, static_cast<int>(month), static_cast<int>(day), 0, 0, 0},
           am_, pm_);
    return out;
}

// Adds to what out already holds. With a "-" separator, 5 March 987 gives 05-03-0987.
void Regional::append_dd_mm_yyyy(std::string& out, int year, unsigned month, unsigned day) const {
    append_padded(out, day, 2, '0');
    out += date_sep_;
    append_padded(out, month, 2, '0');
    out += date_sep_;
    append_padded(out, year, 4, '0');
}

std::string Regional::format_long_time(int hour, int minute, int second) const {
    std::string out;
    expand(out, time_fmt_, Fields{0, 0, 0, hour, minute, second}, am_, pm_);
    return out;
}

std::string Regional::now_long_time() const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return format_long_time(local.tm_hour, local.tm_min, local.tm_sec);
}

// Rounds decimal digits, not the binary value. 2.675 is stored slightly too low, but 15 digits
// bring back 267500000000000; with two decimals "267" is kept and the 5 after it rounds that to
// "268".
std::string Regional::format_fixed(double value, int decimals, bool thousands) const {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (decimals < 0) decimals = 0;

    // 15 significant digits first, as the general number format does.
    char buf[40];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;  // d.dddd… without the point
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // from_chars takes a minus but no plus, so the + of "e+05" is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                    exponent);

    // value = 0.<digits> x 10^point; keep the digits down to the last decimal
    // asked for, then round half away from zero on the first one dropped.
    const int point = exponent + 1;
    // The number of leading digits that survive. 1234.5 with two decimals has point 4 and keep 6.
    // 0.001 with one decimal has keep -1: nothing is kept or rounded, and the result is zero.
    const int keep = point + decimals;
    std::string kept;
    // Places beyond the 15 digits are filled with zeros, so 1e20 prints as 1 and twenty zeros.
    if (keep > 0) {
        kept = digits.substr(0, static_cast<std::size_t>(std::min<int>(keep, 15)));
        kept.append(static_cast<std::size_t>(std::max(keep - 15, 0)), '0');
    }
    // A keep of 0 can still round up: 0.005 with two decimals keeps no digit, but its 5 puts a 1
    // into the empty string, later padded to "001" and shown as 0.01.
    if (keep >= 0 && keep < 15 && digits[static_cast<std::size_t>(keep)] >= '5') {
        // The carry runs left over nines, and past the front it adds a digit: 9.995 with two
        // decimals goes from "999" to "000" to "1000", shown as 10.00.
        auto i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i > 0)
            ++kept[i - 1];
        else
            kept.insert(kept.begin(), '1');
    }
    // kept now holds integer digits then `decimals` digits.
    while (static_cast<int>(kept.size()) < decimals + 1) kept.insert(kept.begin(), '0');
    const std::size_t int_len = kept.size() - static_cast<std::size_t>(decimals);
    std::string_view int_part(kept.data(), int_len);
    while (int_part.size() > 1 && int_part.front() == '0') int_part.remove_prefix(1);

    std::string out;
    // Tested after rounding, so -0.001 with two decimals shows no minus.
    const bool zero = kept.find_first_not_of('0') == std::string::npos;
    if (value < 0 && !zero) out.push_back('-');
    for (std::size_t i = 0; i < int_part.size(); ++i) {
        // Goes in wherever a multiple of three digits is left: in 1234567, before the 2 and the 5.
        if (thousands && i > 0 && (int_part.size() - i) % 3 == 0) out += thousands_;
        out.push_back(int_part[i]);
    }
    if (decimals > 0) {
        out += decimal_;
        out.append(kept, int_len, std::string::npos);
    }
    return out;
}

// Rewrites the text with a full stop and lets from_chars judge the order of signs, digits and
// exponent. With a comma as separator, "1,5" parses as 1.5, while "1.5" and "1.234,5" give
// nothing.
std::optional<double> Regional::parse_number(std::string_view text) const {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string plain;
    plain.reserve(text.size());
    bool separator_seen = false;
    bool digit_seen = false;
    for (std::size_t i = 0; i < text.size();) {
        // Compared as a whole string because a separator may take several bytes, and before the
        // character test, which turns down a full stop even where it is the separator.
        if (text.substr(i, decimal_.size()) == decimal_) {
            if (separator_seen) return std::nullopt;
            separator_seen = true;
            plain.push_back('.');
            i += decimal_.size();
            continue;
        }
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit_seen = true;
        } else if (!(c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return std::nullopt;  // a full stop that is not the separator lands here too
        }
        plain.push_back(c);
        ++i;
    }
    if (!digit_seen) return std::nullopt;
    double value = 0;
    const auto res = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    // The text must be used up to its end: "1-2" stops at the minus and fails, and "1e999" fails
    // as out of range.
    if (res.ec != std::errc() || res.ptr != plain.data() + plain.size()) return std::nullopt;
    return value;
}

const Regional& regional() { return slot(); }

// Takes no lock, so it must finish before other threads read. References already handed out by
// regional() stay valid and show the new settings.
void install_regional(Regional settings) { slot() = std::move(settings); }

}  // namespace dz::data
