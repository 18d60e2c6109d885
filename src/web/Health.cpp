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
    std::unique_lock lock(mutex_);
    // Requests that come while a probe runs take its outcome. The probe ends
    // within its own deadline; the bound here only keeps a waiter from
    // waiting for ever on a probe that broke that promise.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (probing_) {
        if (probed_.wait_until(lock, give_up) == std::cv_status::timeout) return;
    }
    if (fresh()) return;
    probing_ = true;
    lock.unlock();
    bool ok = false;
    try {
        ok = probe_();
    } catch (...) {
        ok = false;  // a probe that throws found no store
    }
    state_.store(now_ticks() * 2 + (ok ? 1 : 0));
    lock.lock();
    probing_ = false;
    probed_.notify_all();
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
