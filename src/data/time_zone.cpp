/*
 * Turns a zone name into UTC offsets, from a compiled zoneinfo file if one loads, else from the
 * name itself read as a POSIX TZ text. find() fills a TimeZone with parallel lists of transitions
 * and offsets plus an optional rule, and shares it through a mutex-guarded cache. offset_at()
 * searches the lists and, from the last transition on, computes the offset with rule_offset() if
 * there is a rule. A zone is not changed once cached, so offset_at() takes no lock.
 */
#include "data/time_zone.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "data/pg_types.hpp"

namespace dz::data {
namespace {

// Reads a big-endian signed integer. The caller must have checked that at + width lies within
// bytes.
std::int64_t be(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    // Sign-extend from width bytes.
    const auto shift = static_cast<unsigned>(64 - 8 * width);
    // For width 4 the shift is 32: the value's top bit lands in bit 63 and the right shift copies
    // it down, so FF FF D5 D0 becomes -10800.
    return static_cast<std::int64_t>(v << shift) >> shift;
}

struct Cursor {
    std::string_view text;
    std::size_t i = 0;
    [[nodiscard]] bool more() const { return i < text.size(); }
    // The NUL at the end of the text matches no digit, letter or separator, so the parsing loops
    // stop there without a bounds check of their own.
    [[nodiscard]] char peek() const { return more() ? text[i] : '\0'; }
};

// Only moves the cursor past the name, whose text is not kept. An unquoted name needs at least
// three letters; one in angle brackets may hold anything, such as "<-03>".
bool parse_name(Cursor& c) {
    if (c.peek() == '<') {
        const auto close = c.text.find('>', c.i);
        if (close == std::string_view::npos) return false;
        c.i = close + 1;
        return true;
    }
    const std::size_t from = c.i;
    while ((c.peek() >= 'A' && c.peek() <= 'Z') || (c.peek() >= 'a' && c.peek() <= 'z')) ++c.i;
    return c.i - from >= 3;
}

// [+-]hh[:mm[:ss]] as seconds.
bool parse_hms(Cursor& c, std::int32_t& seconds) {
    int sign = 1;
    if (c.peek() == '+' || c.peek() == '-') sign = c.text[c.i++] == '-' ? -1 : 1;
    int parts[3] = {0, 0, 0};
    bool digits = false;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (c.peek() != ':') break;
            ++c.i;
        }
        while (c.peek() >= '0' && c.peek() <= '9') {
            parts[part] = parts[part] * 10 + (c.text[c.i++] - '0');
            digits = true;
        }
    }
    // The sign covers the whole value: "-5:30" gives -(18000 + 1800) = -19800. Text without a
    // single digit is refused.
    seconds = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return digits;
}

int parse_int(Cursor& c) {
    int v = 0;
    while (c.peek() >= '0' && c.peek() <= '9') v = v * 10 + (c.text[c.i++] - '0');
    return v;
}

bool parse_rule_day(Cursor& c, TimeZone::RuleDay& r) {
    if (c.peek() == 'M') {
        ++c.i;
        r.kind = 'M';
        r.month = parse_int(c);
        if (c.peek() != '.') return false;
        ++c.i;
        r.week = parse_int(c);
        if (c.peek() != '.') return false;
        ++c.i;
        r.day = parse_int(c);
    } else if (c.peek() == 'J') {
        ++c.i;
        r.kind = 'J';
        r.day = parse_int(c);
    } else {
        r.kind = 'N';
        r.day = parse_int(c);
    }
    // Without a "/time" part, r.time keeps its default of 7200, which is 02:00.
    if (c.peek() == '/') {
        ++c.i;
        return parse_hms(c, r.time);
    }
    return true;
}

// "std offset [dst [offset] [,start[/time],end[/time]]]"; offsets are west of UTC.
bool parse_posix(std::string_view text, TimeZone::PosixRule& rule) {
    Cursor c{text};
    std::int32_t west = 0;
    if (!parse_name(c) || !parse_hms(c, west)) return false;
    // POSIX counts westward as positive, so the sign flips: "<-03>3" yields west = 10800 and an
    // offset of -10800. Daylight time is one hour ahead unless the text gives its own offset
    // below.
    rule.std_offset = -west;
    rule.dst_offset = rule.std_offset + 3600;
    if (!c.more()) return true;
    if (!parse_name(c)) return false;
    rule.has_dst = true;
    if (c.peek() != ',' && c.more()) {
        if (!parse_hms(c, west)) return false;
        rule.dst_offset = -west;
    }
    if (c.peek() != ',') {
        // No rule given: the customary US rule, as POSIX suggests.
        rule.start = {'M', 3, 2, 0, 7200};
        rule.end = {'M', 11, 1, 0, 7200};
        return true;
    }
    ++c.i;
    if (!parse_rule_day(c, rule.start) || c.peek() != ',') return false;
    ++c.i;
    return parse_rule_day(c, rule.end);
}

// Days from 1970-01-01 to 2000-01-01, which converts between unix days and the day numbers of the
// pg helpers.
constexpr std::int64_t kUnixDaysAt2000 = 10957;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The unix day on which a rule falls in that year.
std::int64_t rule_unix_day(const TimeZone::RuleDay& r, int year) {
    const std::int64_t jan1 = pg::pg_days_from_civil(year, 1, 1) + kUnixDaysAt2000;
    // The 'J' form never counts 29 February, so J60 is 1 March in every year; in a leap year the
    // extra day is added from there on.
    if (r.kind == 'J') return jan1 + r.day - 1 + ((leap(year) && r.day >= 60) ? 1 : 0);
    // The 'N' form starts at 0 and does count 29 February.
    if (r.kind == 'N') return jan1 + r.day;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const auto month = static_cast<unsigned>(std::clamp(r.month, 1, 12));
    const std::int64_t first = pg::pg_days_from_civil(year, month, 1) + kUnixDaysAt2000;
    const std::int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    // Goes to the first wanted weekday (0 is Sunday), then adds whole weeks. M3.2.0 in 2024: 1
    // March is a Friday (5), so the first Sunday is 2 days later, on the 3rd, and the second is
    // the 10th.
    std::int64_t day = first + ((r.day - weekday) % 7 + 7) % 7 + std::int64_t{r.week - 1} * 7;
    // Week 5 means the last such weekday, so a day past the month's end steps back. M10.5.0 in
    // 2024 first lands on 3 November and becomes 27 October.
    const std::int64_t month_days = kDays[month - 1] + ((month == 2 && leap(year)) ? 1 : 0);
    while (day >= first + month_days) day -= 7;
    return day;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // Plain division rounds toward zero; this rounds down, so that second -1 falls on day -1 and
    // not on day 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int64_t rule_offset(const TimeZone::PosixRule& rule, std::int64_t unix_seconds) {
    if (!rule.has_dst) return rule.std_offset;
    // The year is that of the local standard-time day: at offset -18000, 03:00 UTC on 1 January
    // still belongs to the year before.
    const std::int64_t local_day = floor_div(unix_seconds + rule.std_offset, 86400);
    const int year =
        pg::civil_from_pg_days(static_cast<std::int32_t>(local_day - kUnixDaysAt2000)).year;
    // Start is given in standard time, end in daylight time.
    const std::int64_t start =
        rule_unix_day(rule.start, year) * 86400 + rule.start.time - rule.std_offset;
    // With offsets -18000 and -14400 and both times at 02:00, the start falls at 07:00 UTC and the
    // end at 06:00 UTC.
    const std::int64_t end =
        rule_unix_day(rule.end, year) * 86400 + rule.end.time - rule.dst_offset;
    // When the start comes later in the year than the end, as in southern zones, daylight time
    // spans New Year: it holds before the end and again from the start on.
    const bool dst = start < end ? (unix_seconds >= start && unix_seconds < end)
                                 : (unix_seconds < end || unix_seconds >= start);
    return dst ? rule.dst_offset : rule.std_offset;
}

}  // namespace

std::shared_ptr<const TimeZone> TimeZone::find(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(name); it != cache.end()) return it->second;
    }
    auto zone = std::make_shared<TimeZone>();
    zone->name_ = std::string(name);
    bool loaded = false;
    // Only plain zone names: no absolute paths, no way out of the zoneinfo folder.
    if (!name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos) {
        std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string data = in ? buf.str() : std::string();
        if (data.size() >= 44 && data.compare(0, 4, "TZif") == 0) {
            auto counts = [&](std::size_t at, std::int64_t c[6]) {
                for (int k = 0; k < 6; ++k)
                    c[k] = be(data, at + 20 + 4 * static_cast<std::size_t>(k), 4);
            };
            std::int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
            counts(0, c);
            std::size_t at = 44;
            std::size_t time_width = 4;
            if (data[4] >= '2') {
                // Skip the 32-bit block; the 64-bit block and the footer follow.
                at += static_cast<std::size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
                if (data.size() >= at + 44) {
                    counts(at, c);
                    at += 44;
                    time_width = 8;
                }
            }
            const auto timecnt = static_cast<std::size_t>(c[3]);
            const auto typecnt = static_cast<std::size_t>(c[4]);
            // Covers every read of the times, type indexes and type records below, so be() stays
            // inside data.
            const std::size_t need = timecnt * (time_width + 1) + typecnt * 6;
            if (typecnt > 0 && data.size() >= at + need) {
                const std::size_t idx_at = at + timecnt * time_width;
                const std::size_t type_at = idx_at + timecnt;
                auto type_offset = [&](std::size_t t) {
                    return static_cast<std::int32_t>(be(data, type_at + 6 * t, 4));
                };
                for (std::size_t k = 0; k < timecnt; ++k) {
                    const auto t = static_cast<unsigned char>(data[idx_at + k]);
                    // A type index out of range ends the list before either push, which keeps
                    // transitions_ and offsets_ the same length.
                    if (t >= typecnt) break;
                    zone->transitions_.push_back(be(data, at + k * time_width, time_width));
                    zone->offsets_.push_back(type_offset(t));
                }
                // Before the first transition: the first standard-time type.
                zone->initial_offset_ = type_offset(0);
                // Byte 4 of a type record is its daylight flag. If every type has it set, type 0
                // stays the initial offset.
                for (std::size_t t = 0; t < typecnt; ++t) {
                    if (data[type_at + 6 * t + 4] == 0) {
                        zone->initial_offset_ = type_offset(t);
                        break;
                    }
                }
                zone->final_offset_ =
                    zone->offsets_.empty() ? zone->initial_offset_ : zone->offsets_.back();
                if (time_width == 8) {
                    // The footer sits between two newlines at the end of the file; searching from
                    // size - 2 skips the closing one. An empty footer does not parse, and
                    // final_offset_ then applies.
                    const std::size_t footer = data.rfind('\n', data.size() - 2);
                    if (footer != std::string::npos && data.back() == '\n' &&
                        parse_posix(
                            std::string_view(data).substr(footer + 1, data.size() - footer - 2),
                            zone->rule_)) {
                        zone->has_rule_ = true;
                    }
                }
                loaded = true;
            }
        }
    }
    // A failed parse may leave rule_ partly filled; has_rule_ decides whether it is used. With
    // neither file nor rule, the offsets stay 0, which is UTC, and that result is cached too.
    if (!loaded && parse_posix(name, zone->rule_)) zone->has_rule_ = true;
    std::lock_guard lock(mutex);
    // The file was read without the lock, so two threads may have loaded the same name; emplace()
    // keeps the first zone and both callers get that one.
    return cache.emplace(std::string(name), std::move(zone)).first->second;
}

std::int64_t TimeZone::offset_at(std::int64_t unix_seconds) const {
    // Without this check upper_bound() could return begin(), and the index below would wrap
    // around.
    if (!transitions_.empty() && unix_seconds < transitions_.front()) return initial_offset_;
    // Finds the first transition after the instant, so the one before it applies. With transitions
    // 100 and 200, both 100 and 199 use offsets_[0], while 200 reaches the end and takes the rule
    // or final offset.
    const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds);
    if (it == transitions_.end())
        return has_rule_ ? rule_offset(rule_, unix_seconds) : final_offset_;
    return offsets_[static_cast<std::size_t>(it - transitions_.begin()) - 1];
}

}  // namespace dz::data
