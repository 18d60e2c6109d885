// The server's own figures: each answer counted by route and status class
// with its latency, and the /metrics page that shows them (its HTTP part here,
// the rest from the page writer the host adds).
#include <algorithm>
#include <array>

#include "common/blocking.hpp"
#include "web/ErrorRendering.hpp"
#include "web/Pipeline.hpp"

namespace dz::web {

std::size_t Pipeline::metrics_slot(const Request& request, const RouteMatch& match) const noexcept {
    if (match.route != nullptr) {
        const auto index = static_cast<std::size_t>(match.route - router_.routes().data());
        return std::min(index, unrouted_slot(Unrouted::not_found));
    }
    if (is_health_path(request.path)) return unrouted_slot(Unrouted::health);
    if (metrics_page_ && request.path == kMetricsPath) return unrouted_slot(Unrouted::metrics);
    if (static_files_.serves(request.path)) return unrouted_slot(Unrouted::files);
    if (is_admin_path(request.path)) return unrouted_slot(Unrouted::admin);
    return unrouted_slot(Unrouted::not_found);
}

void Pipeline::count(std::size_t slot, int status, std::chrono::nanoseconds elapsed) noexcept {
    auto& http = metrics::http();
    const auto status_class = static_cast<std::size_t>(std::clamp(status / 100, 1, 5) - 1);
    metrics::add(http.requests[slot][status_class]);
    http.latency[slot].observe(elapsed);
}

void Pipeline::write_http_metrics(std::string& out) const {
    static constexpr std::array<std::string_view, static_cast<std::size_t>(Unrouted::count)>
        kUnroutedNames = {"{files}",   "{health}",     "{metrics}", "{not_found}",
                          "{refused}", "{cross_site}", "{admin}"};
    const auto& routes = router_.routes();
    const auto slot_name = [&](std::size_t slot) -> std::string_view {
        if (slot >= unrouted_slot(Unrouted::files))
            return kUnroutedNames[slot - unrouted_slot(Unrouted::files)];
        return slot < routes.size() ? std::string_view(routes[slot].action) : std::string_view();
    };
    const auto& http = metrics::http();
    metrics::describe(out, "dazavud_http_requests_total", "counter",
                      "Requests answered, by route action and status class.");
    for (std::size_t slot = 0; slot < metrics::kRouteSlots; ++slot) {
        for (std::size_t c = 0; c < metrics::kStatusClasses; ++c) {
            const auto n = metrics::read(http.requests[slot][c]);
            if (n == 0 || slot_name(slot).empty()) continue;
            metrics::sample(out, "dazavud_http_requests_total",
                            "route=\"" + std::string(slot_name(slot)) + "\",status=\"" +
                                std::to_string(c + 1) + "xx\"",
                            static_cast<double>(n));
        }
    }
    metrics::describe(out, "dazavud_http_request_duration_seconds", "histogram",
                      "Time from the request header to the answer, by route action.");
    for (std::size_t slot = 0; slot < metrics::kRouteSlots; ++slot) {
        std::uint64_t total = 0;
        for (const auto& n : http.requests[slot]) total += metrics::read(n);
        if (total == 0 || slot_name(slot).empty()) continue;
        http.latency[slot].write(out, "dazavud_http_request_duration_seconds",
                                 "route=\"" + std::string(slot_name(slot)) + "\"");
    }
    metrics::describe(out, "dazavud_http_requests_in_flight", "gauge",
                      "Requests admitted and not yet answered.");
    metrics::sample(out, "dazavud_http_requests_in_flight", "",
                    static_cast<double>(in_flight_.load(std::memory_order_relaxed)));
    // Logins: what the throttle counted, and what it tracks now.
    const auto& login = metrics::login();
    metrics::describe(out, "dazavud_login_failures_total", "counter",
                      "Logins refused for wrong or malformed credentials.");
    metrics::sample(out, "dazavud_login_failures_total", "",
                    static_cast<double>(metrics::read(login.failed)));
    metrics::describe(out, "dazavud_login_delayed_total", "counter",
                      "Login attempts made to wait after earlier failures.");
    metrics::sample(out, "dazavud_login_delayed_total", "",
                    static_cast<double>(metrics::read(login.delayed)));
    metrics::describe(out, "dazavud_login_refused_total", "counter",
                      "Login attempts answered 429 unverified (address locked out).");
    metrics::sample(out, "dazavud_login_refused_total", "",
                    static_cast<double>(metrics::read(login.refused)));
    metrics::describe(out, "dazavud_login_lockouts_total", "counter",
                      "Client addresses locked out after too many failed logins.");
    metrics::sample(out, "dazavud_login_lockouts_total", "",
                    static_cast<double>(metrics::read(login.lockouts)));
    metrics::describe(out, "dazavud_login_tracked_addresses", "gauge",
                      "Client addresses with failed logins remembered.");
    metrics::sample(out, "dazavud_login_tracked_addresses", "",
                    static_cast<double>(login_throttle_.tracked_addresses()));
    // The blocking pool: printer ports, CUPS, name lookups, cancel requests.
    const WorkerPool::Stats workers = blocking::stats();
    metrics::describe(out, "dazavud_workers_threads", "gauge",
                      "Threads of the blocking pool that runs printer and other blocking work.");
    metrics::sample(out, "dazavud_workers_threads", "", static_cast<double>(workers.threads));
    metrics::describe(out, "dazavud_workers_busy", "gauge",
                      "Blocking pool threads running a task.");
    metrics::sample(out, "dazavud_workers_busy", "", static_cast<double>(workers.busy));
    metrics::describe(out, "dazavud_workers_queued", "gauge",
                      "Tasks waiting for a blocking pool thread.");
    metrics::sample(out, "dazavud_workers_queued", "", static_cast<double>(workers.queued));
}

void Pipeline::answer_metrics(const Request& request, Response& response) const {
    response.headers.set("Cache-Control", "no-store");
    if (request.method != "GET" && request.method != "HEAD") {
        answer_health(request, response, false);  // its 405 with Allow
        return;
    }
    if (!request.local_client()) {
        const auto credentials = parse_basic_authorization(request.headers.get("Authorization"));
        if (!credentials || !metrics_credentials_.valid(credentials->first, credentials->second)) {
            render_unauthorized(response, request, Unauthorized::metrics, server_name_, kRealm);
            return;
        }
    }
    response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    write_http_metrics(response.body);
    metrics_page_(response.body);
}

}  // namespace dz::web
