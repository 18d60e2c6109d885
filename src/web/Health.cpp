#include "web/Health.hpp"

#include <utility>

namespace dz::web {

namespace {

std::int64_t now_ticks() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Readiness::Clock::now().time_since_epoch())
        .count();
}

}  // namespace

Readiness::Readiness(Probe probe, std::chrono::milliseconds fresh_for)
    : probe_(std::move(probe)), fresh_for_(fresh_for) {}

bool Readiness::fresh() const noexcept {
    const std::int64_t state = state_.load();
    return state != 0 && now_ticks() - state / 2 < fresh_for_.count();
}

void Readiness::refresh() {
    // The probe thread runs ready requests one at a time: those queued behind a
    // probe take its outcome instead of probing again.
    if (fresh()) return;
    const bool ok = probe_();
    state_.store(now_ticks() * 2 + (ok ? 1 : 0));
}

void answer_health(const Request& request, Response& response, bool healthy) {
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.headers.set("Allow", "GET, HEAD");
        response.body = "method not allowed\n";
        return;
    }
    response.status = healthy ? 200 : 503;
    response.body = healthy ? "ok\n" : "unavailable\n";
}

}  // namespace dz::web
