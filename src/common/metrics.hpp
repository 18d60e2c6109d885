#pragma once
// The process's counters for /metrics (Prometheus text format 0.0.4). Every
// layer counts into fixed arrays of counters, indexed by route, status class,
// SQLSTATE class or port kind: counting never allocates, locks or orders
// memory, and threads counting the same figure touch no cache line in common.
// The page is written from them when asked (host/MetricsPage.cpp); gauges held
// by objects (worker pool, store pools, sessions) are read from those objects
// then.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dz::metrics {

// Each counter is a cell in every one of kStripes stripes; a thread adds to its
// own stripe (threads take stripes in turn as they first count), a read sums
// the stripes. Each stripe is a separate block of cache lines, so the I/O
// threads counting the same route never pass a line between cores.
inline constexpr std::size_t kStripes = 16;
// Cells per stripe: what Http, Store and Print hold (2,839) and room for the
// few histograms tests and benchmarks make of their own.
inline constexpr std::size_t kCells = 4096;

namespace detail {

struct alignas(64) Stripe {
    std::array<std::atomic<std::uint64_t>, kCells> cells{};
};
extern std::array<Stripe, kStripes> stripes;

[[nodiscard]] std::size_t take_stripe() noexcept;

// This thread's stripe.
[[nodiscard]] inline Stripe& own_stripe() noexcept {
    static constinit thread_local std::size_t mine = kStripes;
    if (mine == kStripes) [[unlikely]]
        mine = take_stripe();
    return stripes[mine];
}

}  // namespace detail

// One figure that only grows. Holds its cell for its lifetime: made once per
// figure (the arrays below), never on a request.
class Counter {
  public:
    Counter() noexcept;
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;
    Counter(Counter&&) = delete;
    Counter& operator=(Counter&&) = delete;

    // Adds to this counter's cell in `stripe` (the caller's own).
    void add_to(detail::Stripe& stripe, std::uint64_t n) noexcept {
        stripe.cells[cell_].fetch_add(n, std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t total() const noexcept;

  private:
    std::uint32_t cell_;
};

inline void add(Counter& counter, std::uint64_t n = 1) noexcept {
    counter.add_to(detail::own_stripe(), n);
}
// The sum over the stripes: exact once the threads counting have stopped, and
// never less than a read before it.
[[nodiscard]] inline std::uint64_t read(const Counter& counter) noexcept { return counter.total(); }

// Upper bounds of the latency buckets, in seconds (+Inf is the last bucket).
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A latency histogram: one count per bucket (not cumulative; the page sums
// them) and the total in nanoseconds.
class Histogram {
  public:
    void observe(std::chrono::nanoseconds elapsed) noexcept;
    // Appends the _bucket, _sum and _count lines of the series `name{labels}`;
    // labels may be empty.
    void write(std::string& out, std::string_view name, std::string_view labels) const;

  private:
    std::array<Counter, kLatencyBounds.size() + 1> buckets_{};
    Counter sum_ns_;
};

// HTTP: requests by route slot and status class (1xx to 5xx).
inline constexpr std::size_t kRouteSlots = 72;
inline constexpr std::size_t kStatusClasses = 5;
struct Http {
    std::array<std::array<Counter, kStatusClasses>, kRouteSlots> requests{};
    std::array<Histogram, kRouteSlots> latency{};
};

// The store: operation latency (lease to release), failures by SQLSTATE class
// (its first two characters, digits and upper-case letters), operations that
// waited for a pooled connection, statements cut by the watchdog, pooled
// connections found dead by their first statement and replaced, writes in doubt.
inline constexpr std::size_t kSqlStateClasses = std::size_t{36} * 36;
struct Store {
    Histogram operation;
    std::array<Counter, kSqlStateClasses> errors{};
    Counter waited;
    Counter watchdog_cuts;
    Counter replaced;
    // Writes whose COMMIT got no answer, and how each was settled by its
    // transaction's fate before the answer: [0 committed, 1 rolled back,
    // 2 left unsettled (answered 503)].
    Counter in_doubt;
    std::array<Counter, 3> settled{};
};
// The slot of a SQLSTATE's class; the last slot ("unknown") for a missing or
// malformed one.
[[nodiscard]] std::size_t sqlstate_class_slot(std::string_view sqlstate) noexcept;
// The class text of a slot ("08", "57").
[[nodiscard]] std::string sqlstate_class_name(std::size_t slot);

// Printing: jobs by port kind (print::PortKind's order) and outcome.
inline constexpr std::size_t kPortKinds = 6;
struct Print {
    std::array<std::array<Counter, 2>, kPortKinds> jobs{};  // [kind][0 sent, 1 failed]
};

// Logins: credentials refused, attempts made to wait, attempts refused
// unverified (429), addresses locked out.
struct Login {
    Counter failed;
    Counter delayed;
    Counter refused;
    Counter lockouts;
};

// Every counter of the process fits, with room for a few more.
static_assert((sizeof(Http) + sizeof(Store) + sizeof(Print) + sizeof(Login)) / sizeof(Counter) +
                  512 <=
              kCells);

Http& http() noexcept;
// Every request answered so far, whatever its route and status.
[[nodiscard]] std::uint64_t requests_served() noexcept;
Store& store() noexcept;
Print& print() noexcept;
Login& login() noexcept;

// Appends "# HELP" and "# TYPE" lines.
void describe(std::string& out, std::string_view name, std::string_view type,
              std::string_view help);
// A label's value as the text format carries it: backslash, double quote and
// line feed escaped.
[[nodiscard]] std::string label_value(std::string_view value);

// Appends one sample line; labels without braces, may be empty.
void sample(std::string& out, std::string_view name, std::string_view labels, double value);

}  // namespace dz::metrics
