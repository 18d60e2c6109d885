#pragma once
// The request pipeline: one ordered list of steps (see Pipeline.cpp), shared by
// all connections. The HTTP layer calls admit() on the header alone, then
// serve() with the whole request, on the request's fiber.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics.hpp"
#include "web/Health.hpp"
#include "web/Idempotency.hpp"
#include "web/LoginThrottle.hpp"
#include "web/Middlewares.hpp"
#include "web/Router.hpp"
#include "web/SameOrigin.hpp"
#include "web/StaticFiles.hpp"
#include "web/http_types.hpp"

namespace dz::web {

inline constexpr std::string_view kPoweredBy = "DMVCFramework 3.2.3-radium-beta";
inline constexpr std::string_view kServerName = "Dazavud Web";
inline constexpr std::string_view kRealm = "Dazavud Web REALM";
inline constexpr int kMaxInFlight = 4096;
inline constexpr std::uint64_t kDefaultMaxRequestSize = std::uint64_t{5} * 1024 * 1024;
inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kAdminPath = "/admin";

// The engine configuration: text keys and values, filled once, read-only afterwards.
class EngineConfig {
  public:
    EngineConfig();  // the defaults of our web layer
    void set(std::string_view key, std::string value);
    [[nodiscard]] std::string get(std::string_view key) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const noexcept {
        return entries_;
    }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Holds one of the in-flight slots until the response is complete.
class InFlightTicket {
  public:
    InFlightTicket() = default;
    explicit InFlightTicket(std::atomic<int>* counter) noexcept : counter_(counter) {}
    InFlightTicket(InFlightTicket&& other) noexcept
        : counter_(std::exchange(other.counter_, nullptr)) {}
    InFlightTicket& operator=(InFlightTicket&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::exchange(other.counter_, nullptr);
        }
        return *this;
    }
    InFlightTicket(const InFlightTicket&) = delete;
    InFlightTicket& operator=(const InFlightTicket&) = delete;
    ~InFlightTicket() { release(); }

  private:
    void release() noexcept {
        if (counter_ != nullptr) counter_->fetch_sub(1);
        counter_ = nullptr;
    }
    std::atomic<int>* counter_ = nullptr;
};

// Cache-Control: no-store and X-Content-Type-Options: nosniff on an answer to
// /api or a path below it (any letter case, as routes match).
void add_api_headers(const Request& request, Response& response);

class Pipeline {
  public:
    // Compiles the routes of the controllers (after the diagnostic controller when
    // "load_system_controllers" is "true"); reads the per-request values of the
    // configuration into fields once.
    Pipeline(EngineConfig config, std::vector<Controller> controllers);

    // Step 8 refuses requests to these paths that a browser says come from a
    // page of another origin; set before the server starts.
    void refuse_cross_site(std::vector<SameOriginPath> paths);
    [[nodiscard]] std::span<const SameOriginPath> same_origin_paths() const noexcept {
        return same_origin_paths_;
    }
    // Middlewares run in the order they are added.
    void add(std::unique_ptr<Middleware> middleware);
    // The embedded files answered ahead of routing (step 9); set before the
    // server starts.
    void serve_files(StaticFiles files) { static_files_ = std::move(files); }
    // What /health/ready probes (step 9 answers the health paths); without it
    // ready means only "not shutting down". Set before the server starts.
    void serve_readiness(std::shared_ptr<Readiness> readiness) {
        readiness_ = std::move(readiness);
    }

    struct Admission {
        std::optional<Response> answer;  // set: the pipeline answered on the header alone
        InFlightTicket ticket;
    };
    // Steps 2 to 4 on the header: in-flight cap, shutdown state, declared size.
    [[nodiscard]] Admission admit(std::optional<std::uint64_t> content_length);
    // A body that grew past the limit while being read.
    [[nodiscard]] Response body_too_large() const;
    // Step 6: the route of the request, matched once. A match
    // with no route, or a store-free one, answers without the store and without
    // blocking, so the caller may run it on its own thread. An embedded file
    // has no route: step 9 answers it.
    [[nodiscard]] RouteMatch route(const Request& request) const {
        if (is_health_path(request.path) || static_files_.serves(request.path) ||
            (metrics_page_ && request.path == kMetricsPath) || is_admin_path(request.path))
            return {};
        return router_.match(request.method, request.path);
    }
    [[nodiscard]] static bool answers_without_store(const RouteMatch& match) noexcept {
        return match.route == nullptr || match.route->store_free;
    }
    // What a request may wait for while it runs. Every request runs on its
    // connection's fiber from its first byte to its last; this says only which
    // waits suspend it on the way, and it is the one place that decides:
    //   none     answered from memory: files, health, metrics, unknown paths,
    //            store-free routes, a ready request with a fresh probe;
    //   probe    a ready request whose last probe is stale: the store's probe
    //            runs first (refresh_readiness), one at a time;
    //   store    a route that reads or writes the store;
    //   printer  a route that prints: the store, then a port through the
    //            blocking pool.
    // Any of them may also wait out a login's delay (LoginThrottle) on a timer.
    enum class Wait { none, probe, store, printer };
    [[nodiscard]] Wait waits_for(const Request& request, const RouteMatch& match) const noexcept;
    // /metrics (step 9): the HTTP figures below, then what write_page appends;
    // answered to loopback clients, and to others with the Basic credential.
    // Set before the server starts.
    using PageWriter = std::function<void(std::string&)>;
    void serve_metrics(Credentials credentials, PageWriter write_page);
    // The admin page (step 8): /admin and every path below it, answered by
    // `answer` once the admin credential is given (401 otherwise, never the
    // device's credential or session; 503 while no admin password is set).
    // Set before the server starts.
    using AdminPage = std::function<void(const Request&, Response&)>;
    void serve_admin(Credentials credentials, AdminPage answer);
    // Where the writes' Idempotency-Keys are kept: in this process's memory
    // unless given another ledger (the local database's, shared by the
    // instances). Set before the server starts.
    void keep_keys_in(std::unique_ptr<KeyLedger> ledger) {
        shared_keys_ = std::move(ledger);
        keys_ = shared_keys_.get();
    }
    [[nodiscard]] bool is_admin_path(std::string_view path) const noexcept {
        return admin_page_ && path.starts_with(kAdminPath) &&
               (path.size() == kAdminPath.size() || path[kAdminPath.size()] == '/');
    }

    // Requests by metrics slot: each route's own (its position in the table),
    // then these for answers that have no route.
    enum class Unrouted : std::size_t {
        files,
        health,
        metrics,
        not_found,
        refused,
        cross_site,
        admin,
        count
    };
    [[nodiscard]] static constexpr std::size_t unrouted_slot(Unrouted which) noexcept {
        return metrics::kRouteSlots - static_cast<std::size_t>(Unrouted::count) +
               static_cast<std::size_t>(which);
    }
    // The slot of a request that step 8 let through.
    [[nodiscard]] std::size_t metrics_slot(const Request& request,
                                           const RouteMatch& match) const noexcept;
    // Counts one answered request; no lock, no allocation.
    static void count(std::size_t slot, int status, std::chrono::nanoseconds elapsed) noexcept;
    // The HTTP part of the page: requests, latency, in flight, the blocking pool.
    void write_http_metrics(std::string& out) const;

    // Runs the probe of /health/ready unless another request just did.
    void refresh_readiness() const {
        if (readiness_) readiness_->refresh();
    }
    // A whole request, as the server runs it on the request's fiber: its route,
    // the waits waits_for() names, steps 6 to 15, and its count in the metrics
    // (elapsed from since, when its header was read). Never throws.
    [[nodiscard]] Response serve(const Request& request,
                                 std::chrono::steady_clock::time_point since) const;
    // Steps 7 to 14 on the whole request, with its route from route(). Never
    // throws. cross_site, when given, is set when step 8 refused the request.
    [[nodiscard]] Response run(const Request& request, const RouteMatch& match,
                               bool* cross_site = nullptr) const;
    [[nodiscard]] Response run(const Request& request) const {
        return run(request, route(request));
    }

    // Also ends the delays of throttled logins, so they are answered now.
    void enter_shutdown() noexcept;
    [[nodiscard]] bool shutting_down() const noexcept { return shutdown_.load() != 0; }
    // While draining, /health/ready answers 503 and every other request is
    // served as before, so a load balancer takes the server out of rotation
    // before it stops.
    void set_draining(bool on) noexcept { draining_.store(on); }

    [[nodiscard]] const EngineConfig& config() const noexcept { return config_; }
    [[nodiscard]] const Router& router() const noexcept { return router_; }
    [[nodiscard]] std::uint64_t max_request_size() const noexcept { return max_request_size_; }
    [[nodiscard]] const std::string& server_name() const noexcept { return server_name_; }
    // Failed logins by address and user name (LoginLimits::from_environment()),
    // for every route that verifies a password.
    [[nodiscard]] LoginThrottle& login_throttle() noexcept { return login_throttle_; }

  private:
    void run_action(const Request& request, Response& response, const RouteMatch& match) const;
    // Step 12 ahead of a write's action: its Idempotency-Key, if any. Returns
    // true when the step answered itself (the kept answer, or a refusal);
    // otherwise `claimed` holds the key this request now performs, if any.
    bool repeat_of_write(RequestContext& context, std::optional<ClaimedKey>& claimed) const;

    EngineConfig config_;
    std::uint64_t max_request_size_;
    std::string server_name_;
    bool server_signature_;
    bool powered_by_;
    Router router_;
    StaticFiles static_files_;
    std::shared_ptr<Readiness> readiness_;
    void answer_metrics(const Request& request, Response& response) const;
    PageWriter metrics_page_;
    Credentials metrics_credentials_;
    std::vector<SameOriginPath> same_origin_paths_;
    void answer_admin(const Request& request, Response& response) const;
    AdminPage admin_page_;
    Credentials admin_credentials_;
    std::vector<std::unique_ptr<Middleware>> middlewares_;
    mutable IdempotencyStore idempotency_;
    std::unique_ptr<KeyLedger> shared_keys_;
    KeyLedger* keys_ = &idempotency_;
    // Synchronised within, so a const pipeline lends it to the actions it runs.
    mutable LoginThrottle login_throttle_{LoginLimits::from_environment()};
    std::atomic<int> in_flight_{0};
    std::atomic<std::uint64_t> shutdown_{0};
    std::atomic<bool> draining_{false};
};

// The pipeline as the server runs it: the controllers' routes (after the
// diagnostic ones) behind the middlewares in their fixed order. The server, the
// test server and the HTTP fuzzer all wire it here. The sessions outlive it.
[[nodiscard]] std::unique_ptr<Pipeline> make_pipeline(EngineConfig config,
                                                      std::vector<Controller> controllers,
                                                      Credentials credentials,
                                                      SessionTable& sessions);

}  // namespace dz::web
