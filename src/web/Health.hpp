#pragma once
// The health answers outside /api, for systemd and load balancers: no
// credentials, no data beyond a status word.
//
//   /health/live   the process serves: answered on the connection's own thread.
//   /health/ready  the store answered a trivial statement lately and the server
//                  is not shutting down.
//
// Readiness keeps the outcome of the last store probe with its time. A ready
// request finding it fresh is answered at once; a stale one probes afresh on
// its own fiber, suspended while the store answers, and ready requests that
// come meanwhile wait for that probe's outcome instead of probing again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/fiber.hpp"
#include "web/http_types.hpp"

namespace dz::web {

inline constexpr std::string_view kLivePath = "/health/live";
inline constexpr std::string_view kReadyPath = "/health/ready";

[[nodiscard]] inline bool is_health_path(std::string_view path) noexcept {
    return path == kLivePath || path == kReadyPath;
}

class Readiness {
  public:
    using Clock = std::chrono::steady_clock;
    // True when the store answered within the probe's own deadline; never throws.
    using Probe = std::function<bool()>;

    // A probe outcome younger than fresh_for answers ready requests as it is.
    explicit Readiness(Probe probe,
                       std::chrono::milliseconds fresh_for = std::chrono::milliseconds(1000));

    // Whether the last outcome is recent enough to answer with.
    [[nodiscard]] bool fresh() const noexcept;
    // Runs the probe unless another request refreshed the outcome meanwhile,
    // or waits for the one running (up to the probe's deadline: it has one).
    void refresh();
    // The last outcome (false before the first probe).
    [[nodiscard]] bool ready() const noexcept { return (state_.load() & 1) != 0; }

  private:
    Probe probe_;
    std::chrono::nanoseconds fresh_for_;
    // The steady clock of the last probe's end, times two, plus 1 when it succeeded.
    std::atomic<std::int64_t> state_{0};
    std::mutex mutex_;  // guards probing_
    fiber::Condition probed_;
    bool probing_ = false;
};

// The answer to GET and HEAD of a health path (405 with Allow otherwise):
// 200 "ok" or 503 "unavailable", text/plain, never cached.
void answer_health(const Request& request, Response& response, bool healthy);

}  // namespace dz::web
