/*
 * Counts events in per-thread stripes of relaxed atomics and renders their sums as Prometheus
 * text. A counter holds only a cell index: constructing it takes an index from a pool under a
 * mutex, while counting goes straight to that index in the calling thread's stripe. Reading adds
 * up the same index across the stripes. Histograms are built from such counters, and each group of
 * counters is constructed the first time its accessor is called.
 */
#include "common/metrics.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dz::metrics {

namespace detail {

// Zeroed at compile time, so a counter built during another file's static initialisation can
// already count here.
constinit std::array<Stripe, kStripes> stripes{};

// The index wraps: the seventeenth thread shares stripe 0 with the first, which is why adding must
// stay an atomic fetch_add.
std::size_t take_stripe() noexcept {
    static constinit std::atomic<std::size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) % kStripes;
}

}  // namespace detail

namespace {

// The cells not held by a counter: never handed out yet from `next`, or given
// back (zeroed) into `freed`. Trivially destructible, so a counter destroyed
// late at exit still finds it.
struct CellPool {
    std::mutex mutex;
    std::uint32_t next = 0;
    std::uint32_t freed_count = 0;
    // A stack of returned indices. It cannot overflow, because an index is handed out before it
    // comes back and fewer than kCells + 1 exist.
    std::array<std::uint32_t, kCells> freed{};
};
constinit CellPool cell_pool;

// Returned cells are reused before new ones. Running out ends the process, since the calling
// constructor is noexcept and has no index to hold.
std::uint32_t take_cell() noexcept {
    std::lock_guard lock(cell_pool.mutex);
    if (cell_pool.freed_count > 0) return cell_pool.freed[--cell_pool.freed_count];
    if (cell_pool.next < kCells) return cell_pool.next++;
    std::fputs("dazavud: more counters than metrics::kCells\n", stderr);
    std::abort();
}

void give_back_cell(std::uint32_t cell) noexcept {
    // Zero before publishing the index: once it is in `freed`, another counter may take it, and a
    // later store would erase that counter's counts.
    for (auto& stripe : detail::stripes) stripe.cells[cell].store(0, std::memory_order_relaxed);
    std::lock_guard lock(cell_pool.mutex);
    cell_pool.freed[cell_pool.freed_count++] = cell;
}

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
    // The longest fixed texts are those of tiny values, with over 320 digits after the point.
    std::array<char, 512> text{};  // room for any double in fixed notation
    // Fixed notation, shortest round trip: "0.0005", not "5e-04".
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    out.append(text.data(), ec == std::errc{} ? end : text.data());
}

}  // namespace

Counter::Counter() noexcept : cell_(take_cell()) {}

Counter::~Counter() { give_back_cell(cell_); }

std::uint64_t Counter::total() const noexcept {
    std::uint64_t sum = 0;
    // The stripes are read one after another, not as a snapshot, so adds made meanwhile may or may
    // not be included.
    for (const auto& stripe : detail::stripes)
        sum += stripe.cells[cell_].load(std::memory_order_relaxed);
    return sum;
}

void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
    const std::int64_t ns = elapsed.count();
    // Bounds are inclusive: 1,000,000 ns stops at the 0.001 bucket, 1,000,001 ns moves on to
    // 0.0025, and anything above 10 s ends in the +Inf bucket.
    std::size_t bucket = 0;
    while (bucket < kBoundsNs.size() && ns > kBoundsNs[bucket]) ++bucket;
    auto& stripe = detail::own_stripe();
    buckets_[bucket].add_to(stripe, 1);
    // A negative duration adds nothing; cast unclamped, it would become a huge unsigned number.
    sum_ns_.add_to(stripe, static_cast<std::uint64_t>(ns < 0 ? 0 : ns));
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string bucket = std::string(name) + "_bucket";
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        // Stored counts of 3, 2 and 0 are printed as 3, 5 and 5. _count reuses this running sum,
        // so it equals the +Inf line even while threads are counting.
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
    // Two base-36 digits: "57" gives 5 * 36 + 7 = 187. Lower-case letters are not class digits and
    // fall into the last slot.
    return first * 36 + second;
}

std::string sqlstate_class_name(std::size_t slot) {
    if (slot >= kSqlStateClasses - 1) return "unknown";  // no SQLSTATE, or a malformed one
    return {kClassDigits[(slot / 36) % 36], kClassDigits[slot % 36]};
}

Http& http() noexcept {
    static Http counters;
    return counters;
}

// Loads every request cell in every stripe, 72 * 5 * 16 = 5,760 loads, so it does not belong on a
// hot path.
std::uint64_t requests_served() noexcept {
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

Login& login() noexcept {
    static Login counters;
    return counters;
}

void describe(std::string& out, std::string_view name, std::string_view type,
              std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels are copied as they are, so the caller must already have passed their values through
// label_value.
void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ");
    append_number(out, value);
    out.append("\n");
}

std::string label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace dz::metrics
