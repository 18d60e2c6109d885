/*
 * Counts events in shared atomics and renders them as Prometheus text lines. Histogram keeps
 * separate bucket counts and adds them up only when written, which keeps observing cheap. The
 * http, store and print accessors each hand out one process-wide set of counters, and sample is
 * the common end point for formatting a line.
 */
#include "common/metrics.hpp"

#include <charconv>

namespace dz::metrics {

namespace {

constexpr std::string_view kClassDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Bounds in nanoseconds, so observing compares integers.
constexpr auto kBoundsNs = [] {
    std::array<std::int64_t, kLatencyBounds.size()> ns{};
    for (std::size_t i = 0; i < ns.size(); ++i)
        ns[i] = static_cast<std::int64_t>(kLatencyBounds[i] * 1e9);
    return ns;
}();

// The position of c among the class characters; npos for any other.
std::size_t class_digit(char c) noexcept { return kClassDigits.find(c); }

void append_number(std::string& out, double value) {
    std::array<char, 512> text{};  // room for any double in fixed notation
    // Fixed notation, shortest round trip: "0.0005", not "5e-04".
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    out.append(text.data(), ec == std::errc{} ? end : text.data());
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
    const std::int64_t ns = elapsed.count();
    std::size_t bucket = 0;
    while (bucket < kBoundsNs.size() && ns > kBoundsNs[bucket]) ++bucket;
    add(buckets_[bucket]);
    // A negative duration adds zero; cast directly, it would become a huge unsigned number.
    add(sum_ns_, static_cast<std::uint64_t>(ns < 0 ? 0 : ns));
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string bucket = std::string(name) + "_bucket";
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        // Other threads may be counting meanwhile. Since _count reuses this running total instead
        // of reading again, it agrees with the +Inf bucket.
        cumulative += read(buckets_[i]);
        std::string le = "+Inf";
        if (i < kLatencyBounds.size()) {
            le.clear();
            append_number(le, kLatencyBounds[i]);
        }
        sample(out, bucket, prefix + "le=\"" + le + "\"", static_cast<double>(cumulative));
    }
    sample(out, std::string(name) + "_sum", labels, static_cast<double>(read(sum_ns_)) / 1e9);
    sample(out, std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

std::size_t sqlstate_class_slot(std::string_view sqlstate) noexcept {
    if (sqlstate.size() < 2) return kSqlStateClasses - 1;
    const std::size_t first = class_digit(sqlstate[0]);
    const std::size_t second = class_digit(sqlstate[1]);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return kSqlStateClasses - 1;
    // Reads the two characters as a base-36 number: "08" is slot 8, "57" is 5 * 36 + 7 = 187.
    return first * 36 + second;
}

std::string sqlstate_class_name(std::size_t slot) {
    if (slot >= kSqlStateClasses - 1) return "unknown";  // no SQLSTATE, or a malformed one
    // Undoes the slot arithmetic: 187 / 36 is 5 and 187 % 36 is 7, giving "57".
    return {kClassDigits[(slot / 36) % 36], kClassDigits[slot % 36]};
}

Http& http() noexcept {
    // A function-local static is built once, on first use, even when threads race to it.
    static Http counters;
    return counters;
}

std::uint64_t requests_served() noexcept {
    // Sums separate relaxed reads, so requests finishing meanwhile may or may not be included.
    std::uint64_t total = 0;
    for (const auto& route : http().requests) {
        for (const auto& n : route) total += read(n);
    }
    return total;
}

Store& store() noexcept {
    static Store counters;
    return counters;
}

Print& print() noexcept {
    static Print counters;
    return counters;
}

void describe(std::string& out, std::string_view name, std::string_view type,
              std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ");
    append_number(out, value);
    out.append("\n");
}

}  // namespace dz::metrics
