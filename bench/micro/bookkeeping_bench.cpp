// What every request pays besides its own work: its count and latency in the
// metrics, its log entry and its Date header, from one thread and from as many
// threads as the server runs I/O threads, all on the same route (the worst
// case: every thread touches the same counters).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/metrics.hpp"
#include "web/ServerLog.hpp"
#include "web/http_types.hpp"

namespace {

namespace metrics = dz::metrics;

constexpr int kIoThreads = 15;
constexpr std::size_t kSlot = 3;

// Pipeline::count's two steps.
void BM_Metrics_CountRequest(benchmark::State& state) {
    auto& http = metrics::http();
    for (auto _ : state) {
        metrics::add(http.requests[kSlot][1]);
        http.latency[kSlot].observe(std::chrono::microseconds(700));
    }
}
BENCHMARK(BM_Metrics_CountRequest)->Threads(1)->Threads(kIoThreads)->UseRealTime();

// The store's histogram, observed once per store operation.
void BM_Metrics_StoreOperation(benchmark::State& state) {
    for (auto _ : state) metrics::store().operation.observe(std::chrono::microseconds(300));
}
BENCHMARK(BM_Metrics_StoreOperation)->Threads(1)->Threads(kIoThreads)->UseRealTime();

// The /metrics page's reads: every request counter of every route slot.
void BM_Metrics_ReadAllRequests(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(metrics::requests_served());
}
BENCHMARK(BM_Metrics_ReadAllRequests);

void log_to_scratch_folder() {
    static const bool set = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("dz-bench-log-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        setenv("DAZAVUD_LOG_DIR", dir.c_str(), 1);
        return true;
    }();
    (void)set;
}

constexpr std::string_view kEntry =
    "GET:/api/pedido/itensmesa/12 [127.0.0.1] -> ItensMesa - 200 OK";

// Entries as fast as the threads can make them: the file's whole throughput.
void BM_Log_InfoFlat(benchmark::State& state) {
    log_to_scratch_folder();
    for (auto _ : state) dz::web::log::info(kEntry);
    if (state.thread_index() == 0) dz::web::log::flush();
}
BENCHMARK(BM_Log_InfoFlat)->Threads(1)->Threads(kIoThreads)->UseRealTime();

// One entry every 20 us of other work per thread (750,000 entries/s at 15
// threads, above the server's peak): only the call itself is timed, the cost
// a request pays when the file keeps up. A fixed count, since the untimed
// work would otherwise stretch the run to minutes.
void BM_Log_InfoPaced(benchmark::State& state) {
    log_to_scratch_folder();
    using Clock = std::chrono::steady_clock;
    double timed_ns = 0;
    for (auto _ : state) {
        const auto work_until = Clock::now() + std::chrono::microseconds(20);
        while (Clock::now() < work_until) {
        }
        const auto start = Clock::now();
        dz::web::log::info(kEntry);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        timed_ns += took.count() * 1e9;
    }
    // The mean call (the time column is that over the thread count).
    state.counters["call_ns"] = benchmark::Counter(timed_ns, benchmark::Counter::kAvgIterations);
    if (state.thread_index() == 0) dz::web::log::flush();
}
BENCHMARK(BM_Log_InfoPaced)->Threads(1)->Threads(kIoThreads)->UseManualTime()->Iterations(20000);

void BM_HttpDateNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(dz::web::http_date_now());
}
BENCHMARK(BM_HttpDateNow)->Threads(1)->Threads(kIoThreads)->UseRealTime();

}  // namespace
