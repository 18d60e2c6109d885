#include "web/Pipeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "common/error.hpp"
#include "common/incident.hpp"
#include "web/ActionContext.hpp"
#include "web/Compression.hpp"
#include "web/ErrorRendering.hpp"
#include "web/SameOrigin.hpp"
#include "web/ServerLog.hpp"
#include "web/SystemController.hpp"

namespace dz::web {

namespace {

// Bodies of fewer bytes are sent as they are.
constexpr std::size_t kCompressionThreshold = 1024;

// Accepts the text only if all of it is one decimal number that fits 64 bits. "5242880" gives
// 5242880, while "5 MB", "-1", an empty text or an overflowing number gives the fallback. "0" is a
// valid number and is returned as 0.
std::uint64_t parse_size(const std::string& text, std::uint64_t fallback) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end pointer must be
    // compared as well: for "5 MB" ec is clear but end stands after the 5.
    return (ec == std::errc{} && end == text.data() + text.size()) ? value : fallback;
}

// Status as the log lines show it: a reason set on the response wins, otherwise the standard
// phrase for the code is used, so 404 with an empty reason reads "404 Not Found".
std::string status_text(const Response& response) {
    return std::to_string(response.status) + " " +
           (response.reason.empty() ? std::string(standard_reason(response.status))
                                    : response.reason);
}

std::string request_label(const Request& request) {
    return request.method + ":" + request.path + " [" + request.peer_address + "] -> ";
}

std::string caught_line(std::string_view kind, std::string_view message, const Request& request,
                        std::string_view where) {
    // Appended piece by piece: an operator+ chain starting with a literal
    // draws a false -Wrestrict from GCC 12 at -O3.
    std::string line;
    line.append("[").append(kind).append("] ").append(message);
    line.append(" [PathInfo \"")
        .append(request.path)
        .append("\"] (Custom message: \"")
        .append(where)
        .append("\")");
    return line;
}

void log_caught(std::string_view kind, std::string_view message, const Request& request,
                std::string_view where) {
    log::error(caught_line(kind, message, request, where));
}

// The status a failure answers with: an Error's own, 500 for any other.
int status_of(const std::exception& e) {
    const auto* ours = dynamic_cast<const Error*>(&e);
    return ours != nullptr ? ours->status() : 500;
}

// What an answer may say of a failure: its own message, or, when that holds
// what only the log may see (a store's message, an unexpected exception), a
// plain text and the incident under which the log keeps the whole line.
std::string answerable_message(const std::exception& e, const Request& request,
                               std::string_view where) {
    return dz::answerable_message(e, caught_line(failure_kind(e), e.what(), request, where));
}

}  // namespace

void add_api_headers(const Request& request, Response& response) {
    if (!under_path(request.path, "/api")) return;
    // Answers carry orders and the user list (passwords included): no cache
    // keeps them, and no browser reads them as anything but what they say.
    response.headers.add("Cache-Control", "no-store");
    response.headers.add("X-Content-Type-Options", "nosniff");
}

// Every value is text, numbers and switches included. The Pipeline constructor turns on the
// switches it reads only for the exact text "true", so "True" or "1" turns them off.
EngineConfig::EngineConfig() {
    entries_ = {
        {"sessiontimeout", "0"},
        {"default_content_type", "application/json"},
        {"default_content_charset", "UTF-8"},
        {"allow_unhandled_action", "false"},
        {"load_system_controllers", "true"},
        {"default_view_file_extension", "html"},
        {"view_path", "templates"},
        {"max_entities_record_count", "20"},
        {"server_signature", "true"},
        {"xpoweredby", "true"},
        {"max_request_size", std::to_string(kDefaultMaxRequestSize)},
        {"server_name", std::string(kServerName)},
        {"pathprefix", ""},
        {"session_type", "memory"},
    };
}

// Replaces the value in place when the key exists, so keys stay unique and keep their position; an
// unknown key goes to the end. Keys are compared case-sensitively.
void EngineConfig::set(std::string_view key, std::string value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::string(key), std::move(value));
}

// Returns a copy. An unknown key and a key with an empty value both give an empty string, so
// callers cannot tell them apart.
std::string EngineConfig::get(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) return v;
    }
    return {};
}

Pipeline::Pipeline(EngineConfig config, std::vector<Controller> controllers)
    : config_(std::move(config)),
      max_request_size_(parse_size(config_.get("max_request_size"), kDefaultMaxRequestSize)),
      server_name_(config_.get("server_name")),
      server_signature_(config_.get("server_signature") == "true"),
      powered_by_(config_.get("xpoweredby") == "true"),
      router_([&] {
          // The diagnostic routes are tried before every other controller's.
          if (config_.get("load_system_controllers") == "true") {
              controllers.insert(controllers.begin(),
                                 system_controller(router_, config_, server_name_));
          }
          return std::move(controllers);
      }()) {
    // Failures logged below the web layer (a write's, a ticket's) go to the same log.
    set_error_log(&log::error);
}

void Pipeline::refuse_cross_site(std::vector<SameOriginPath> paths) {
    same_origin_paths_ = std::move(paths);
}

void Pipeline::enter_shutdown() noexcept {
    shutdown_.fetch_add(1);
    try {
        login_throttle_.release_delays();
    } catch (const std::exception&) {
        // The delays then end by their own deadlines, a few seconds at most.
    }
}

void Pipeline::add(std::unique_ptr<Middleware> middleware) {
    middlewares_.push_back(std::move(middleware));
}

// Checks run from cheapest claim to most specific, and the first one that fails supplies the
// answer. The caller has to keep the returned ticket until the response is complete, since its
// destructor gives the slot back.
Pipeline::Admission Pipeline::admit(std::optional<std::uint64_t> content_length) {
    // 2. In-flight cap: bounds the memory and queue that requests can claim at once.
    if (in_flight_.fetch_add(1) >= kMaxInFlight) {
        in_flight_.fetch_sub(1);
        // The slot was already given back above, so the ticket here is empty; a ticket on the
        // counter would subtract a second time.
        return {
            fixed_text(
                500, "Maximum number of concurrent connections exceeded.  Please try again later"),
            {}};
    }
    // Adopts the increment made above rather than adding one. From here each return moves the
    // ticket out, so refused requests also hold their slot until their answer is done.
    InFlightTicket ticket(&in_flight_);
    // 3. Shutdown state: once the console quits, every request gets 503, whatever its size.
    if (shutting_down()) {
        return {fixed_text(503, "Server is shutting down", "text/plain"), std::move(ticket)};
    }
    // 4. Declared size: refused on the header alone, so an oversized body is never read.
    if (content_length && *content_length > max_request_size_) {
        // A body of exactly the limit passes. The message divides by 1024 and drops the remainder,
        // so the default limit reads "5120 KiB". The closing (1) marks a refusal by declared
        // length, as (2) in body_too_large() marks one by bytes read.
        const std::string message = "Request size exceeded the max allowed size [" +
                                    std::to_string(max_request_size_ / 1024) + " KiB] (1)";
        log::error("[EMVCException] " + message);
        return {fixed_text(413, message), std::move(ticket)};
    }
    return {std::nullopt, std::move(ticket)};
}

Response Pipeline::body_too_large() const {
    // 5. The body, read by the server: one without a declared length (chunked)
    //    that grew past the limit.
    const std::string message = "Request size exceeded the max allowed size [" +
                                std::to_string(max_request_size_ / 1024) + " KiB] (2)";
    log::error("[EMVCException] " + message);
    return fixed_text(413, message);
}

Response Pipeline::run(const Request& request, const RouteMatch& match, bool* cross_site) const {
    Response response;
    try {
        // 7. Standard headers: every answer from here on names the server.
        if (server_signature_) response.headers.set("Server", server_name_);
        if (powered_by_) response.headers.set("X-Powered-By", std::string(kPoweredBy));
        response.headers.set("Date", http_date_now());
        add_api_headers(request, response);

        // 8. Requests from other sites: a page elsewhere that makes the browser
        //    send its credential or session cookie to a guarded path (a plain
        //    link cancels an item) is refused ahead of routing and
        //    authentication: no session starts, nothing reads the store.
        if (const auto foreign = refused_cross_site(request, same_origin_paths_)) {
            if (cross_site != nullptr) *cross_site = true;
            response.status = 403;
            response.headers.set("Content-Type", std::string(kTextContentType));
            response.body = kCrossSiteRefusal;
            // The value cut short: the log line stays a line whatever a header holds.
            log::warn(request_label(request) + "{CROSS-SITE} - " + status_text(response) + " (" +
                      std::string(foreign->header) + ": \"" +
                      std::string(utf8_prefix(foreign->value, 120)) + "\")");
            return response;
        }

        // 9. Health, metrics, the admin page and embedded files: outside /api, ahead of routing and
        //    authentication. Health answers carry no data, and ready reads the
        //    last probe's outcome only (serve() probed first when it was stale).
        if (is_health_path(request.path)) {
            const bool healthy =
                request.path == kLivePath ||
                (!shutting_down() && !draining_.load() && (!readiness_ || readiness_->ready()));
            answer_health(request, response, healthy);
            log::debug(request_label(request) + "{HEALTH} - " + status_text(response));
            return response;
        }
        if (metrics_page_ && request.path == kMetricsPath) {
            answer_metrics(request, response);
            log::debug(request_label(request) + "{METRICS} - " + status_text(response));
            return response;
        }
        //    The admin page: its own credential, which opens nothing else.
        if (is_admin_path(request.path)) {
            answer_admin(request, response);
            log::info(request_label(request) + "{ADMIN} - " + status_text(response));
            return response;
        }
        //    Embedded files: outside /api, ahead of routing and authentication,
        //    since they hold no secret and need no store; an API path is never one.
        if (static_files_.serves(request.path)) {
            static_files_.answer(request, response, server_name_);
            log::info(request_label(request) + "{STATIC} - " + status_text(response));
            return response;
        }

        // 10. Routing: no match is the engine's 404, chosen by Accept; nothing else runs.
        if (match.route == nullptr) {
            render_engine_error(response, request, 404, "EMVCException", "Not Found", server_name_);
            log::info(request_label(request) + "{NOT FOUND} - " + status_text(response));
            log_caught("EMVCException", "Not Found", request, "routing");
            return response;
        }

        // 11. Before-action hooks: authentication may answer 401 itself; then no
        //     action runs and compression is skipped.
        RequestContext context{request, response, match.route};
        for (const auto& middleware : middlewares_) {
            if (middleware->before_action(context)) return response;
        }

        // 12. A write's repeat with the same Idempotency-Key: the first answer again.
        std::optional<ClaimedKey> claimed;
        if (match.route->writes && repeat_of_write(context, claimed)) return response;

        // 13. The action (its binding, the service, the store), with its failures rendered by the
        // controller. A claimed key witnesses the write's store transaction.
        {
            std::optional<CommitWitness::Scope> witnessed;
            if (claimed) witnessed.emplace(*claimed);
            run_action(request, response, match);
        }
        context.controller_rendered = true;
        // A 500 wrote nothing (the store's work rolled back, or the body never
        // bound), nor did a write refused before its action: the key is let
        // go, so its repeat is performed again. A write left in doubt keeps
        // its key for its repeat to settle.
        if (claimed && !claimed->in_doubt() && response.status < 500 &&
            response.headers.get(kRefusalHeader).empty()) {
            claimed->finish({response.status, response.reason,
                             std::string(response.headers.get("Content-Type")), response.body});
        }
        log::info(request_label(request) + match.route->action + " - " + status_text(response));

        // 14. After-routing hooks: compression of what the controller rendered.
        for (const auto& middleware : middlewares_) middleware->after_routing(context);
        return response;
    } catch (const std::exception& e) {
        // An error while answering an error: a plain message, with its own status.
        return fixed_text(status_of(e), answerable_message(e, request, "pipeline"));
    }
}

void Pipeline::run_action(const Request& request, Response& response,
                          const RouteMatch& match) const {
    const Route& route = *match.route;
    // The controller's default content type, until the action renders otherwise.
    response.headers.set("Content-Type", std::string(kJsonContentType));
    const bool guarded = route.method == Method::Post;
    const auto render_failure = [&](const std::exception& e) {
        const std::string kind = failure_kind(e);
        const int status = status_of(e);
        const std::string message =
            answerable_message(e, request, route.controller + "." + route.action);
        if (guarded) {
            // Body routes run as one guarded block: 500, no class name, message
            // as reason; a write left in doubt says so with its 503.
            const auto* store = dynamic_cast<const StoreError*>(&e);
            render_action_error(response, store != nullptr && store->in_doubt() ? 503 : 500, "",
                                message, message);
            return;
        }
        // A failure carrying its own status (path binding) shows it in the reason phrase.
        std::string reason = status != 500 ? message + " [" + kind + "]" : std::string();
        render_action_error(response, status, kind, message, std::move(reason));
    };
    try {
        ActionContext context(request, response, match);
        context.set_login_throttle(&login_throttle_);
        route.run(context);
    } catch (const std::exception& e) {
        render_failure(e);
    }
}

bool Pipeline::repeat_of_write(RequestContext& context, std::optional<ClaimedKey>& claimed) const {
    const Request& request = context.request;
    Response& response = context.response;
    std::optional<std::string_view> field;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!iequals(name, kIdempotencyKeyHeader)) continue;
        if (field)
            field = std::string_view{};  // two fields: no single key
        else
            field = value;
    }
    if (!field) return false;  // no key: the write runs as it always has
    const auto refuse = [&](int status, std::string_view message) {
        render_action_error(response, status, "EMVCException", message, {});
        log::info(request_label(request) + context.route->action + " - " + status_text(response));
        return true;
    };
    const auto key = parse_idempotency_key(trim(*field, kBlanks));
    if (!key) {
        return refuse(400,
                      "Idempotency-Key must be one string of 1 to 255 printable ASCII characters");
    }
    const auto claim = keys_->claim(*key, request_print(request));
    switch (claim.outcome) {
        case KeyLedger::Outcome::Perform:
            claimed.emplace(*keys_, *key);
            return false;
        case KeyLedger::Outcome::Mismatch:
            return refuse(422, "Idempotency-Key was already used for a different request");
        case KeyLedger::Outcome::Busy:
            return refuse(409, "The first request with this Idempotency-Key is still running");
        case KeyLedger::Outcome::Replay:
            break;
    }
    response.status = claim.kept.status;
    response.reason = claim.kept.reason;
    response.headers.set("Content-Type", claim.kept.content_type);
    response.headers.set(kReplayedHeader, "true");
    response.body = claim.kept.body;
    context.controller_rendered = true;
    log::info(request_label(request) + context.route->action + " (replayed) - " +
              status_text(response));
    for (const auto& middleware : middlewares_) middleware->after_routing(context);
    return true;
}

void Pipeline::serve_admin(Credentials credentials, AdminPage answer) {
    admin_credentials_ = std::move(credentials);
    admin_page_ = std::move(answer);
}

void Pipeline::answer_admin(const Request& request, Response& response) const {
    // The page names waiters and devices: no cache keeps any of it.
    response.headers.set("Cache-Control", "no-store");
    if (!admin_credentials_.password) {
        response.status = 503;
        response.headers.set("Content-Type", std::string(kTextContentType));
        response.body =
            "A página de administração está desligada: defina DAZAVUD_ADMIN_PASSWORD no ambiente"
            " do servidor.\n";
        return;
    }
    // Asked on every request, with no session: the browser sends it each time.
    const std::string_view header = request.headers.get("Authorization");
    const auto credentials = parse_basic_authorization(header);
    if (!credentials || !admin_credentials_.valid(credentials->first, credentials->second)) {
        if (credentials) {
            log::warn("Login failed to the admin page for user \"" + credentials->first + "\" [" +
                      request.peer_address + "]");
        }
        render_unauthorized(response, request, Unauthorized::admin, server_name_, kAdminRealm);
        return;
    }
    try {
        admin_page_(request, response);
    } catch (const std::exception& e) {
        const std::string message = answerable_message(e, request, "admin page");
        response = fixed_text(500, message);
        response.headers.set("Cache-Control", "no-store");
    }
}

// Setting the writer is also what switches the metrics path on. Both fields are written without a
// lock, so no request may be running yet.
void Pipeline::serve_metrics(Credentials credentials, PageWriter write_page) {
    metrics_credentials_ = std::move(credentials);
    metrics_page_ = std::move(write_page);
}

Pipeline::Wait Pipeline::waits_for(const Request& request, const RouteMatch& match) const noexcept {
    if (readiness_ && request.path == kReadyPath)
        return readiness_->fresh() ? Wait::none : Wait::probe;
    if (answers_without_store(match)) return Wait::none;
    return match.route->blocks ? Wait::printer : Wait::store;
}

Response Pipeline::serve(const Request& request,
                         std::chrono::steady_clock::time_point since) const {
    // 6. The route, matched once, and what the request will wait for.
    const RouteMatch match = route(request);
    if (waits_for(request, match) == Wait::probe) refresh_readiness();
    // 7 to 14.
    bool cross_site = false;
    Response response = run(request, match, &cross_site);
    // 15. Counted here (step 8's refusals apart: they never reach their route);
    //     the server writes it (to_wire).
    count(cross_site ? unrouted_slot(Unrouted::cross_site) : metrics_slot(request, match),
          response.status, std::chrono::steady_clock::now() - since);
    return response;
}

std::unique_ptr<Pipeline> make_pipeline(EngineConfig config, std::vector<Controller> controllers,
                                        Credentials credentials, SessionTable& sessions) {
    auto pipeline = std::make_unique<Pipeline>(std::move(config), std::move(controllers));
    // Hooks run in the order added. Compression acts only after the action and
    // authentication only before it, so a 401 is never compressed and a
    // rendered body always is (above the threshold).
    // The API's writes include GET routes; its index page reads nothing private.
    // The admin page's data is the audit trail.
    pipeline->refuse_cross_site({{"/api", true}, {"/admin/api", false}});
    pipeline->add(std::make_unique<CompressionMiddleware>(kCompressionThreshold));
    pipeline->add(std::make_unique<BasicAuthMiddleware>(std::move(credentials), std::string(kRealm),
                                                        pipeline->server_name(), sessions,
                                                        pipeline->login_throttle()));
    return pipeline;
}

}  // namespace dz::web
