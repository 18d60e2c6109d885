#pragma once
// UTC offsets of a named time zone, read from the system's zoneinfo files, so
// a timestamptz (a UTC instant in the binary format) can be shown as the wall
// clock of the store session's TimeZone, as the store's own text would show it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz::data {

class TimeZone {
  public:
    // The zone of that name (cached per process). Unknown names and files that
    // do not parse give a zone whose offset is the one a POSIX TZ text such as
    // "<-03>3" states, or UTC.
    static std::shared_ptr<const TimeZone> find(std::string_view name);

    // Seconds to add to UTC for the wall clock at that instant.
    [[nodiscard]] std::int64_t offset_at(std::int64_t unix_seconds) const;

    [[nodiscard]] const std::string& name() const noexcept { return name_; }

    // The rule of a POSIX TZ text, used after the last listed transition.
    struct RuleDay {
        char kind = 'M';  // 'M' month.week.weekday, 'J' Julian 1..365, 'N' day 0..365
        int month = 0, week = 0, day = 0;
        std::int32_t time = 7200;  // local seconds after midnight
    };
    struct PosixRule {
        std::int32_t std_offset = 0;  // seconds east of UTC
        std::int32_t dst_offset = 0;
        bool has_dst = false;
        RuleDay start, end;
    };

  private:
    std::string name_;
    PosixRule rule_;
    bool has_rule_ = false;
    std::vector<std::int64_t> transitions_;  // unix seconds, ascending
    std::vector<std::int32_t> offsets_;      // offset in effect from transitions_[i]
    std::int32_t initial_offset_ = 0;        // before the first transition
    std::int32_t final_offset_ = 0;          // after the last (fixed-offset footer), or last
};

}  // namespace dz::data
