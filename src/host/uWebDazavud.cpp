/*
 * Wires the request pipeline in one constructor. It reads the session lifetime from the engine
 * configuration, builds the session table, hands configuration, controllers and credentials to
 * make_pipeline, then adds the static pages, the readiness probe, the admin page and the metrics
 * to the finished pipeline. The pipeline works on the same session table that the metrics page
 * reports on.
 */
#include "host/uWebDazavud.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "api/shared_keys.hpp"
#include "api/uDazavudController.hpp"
#include "common/env.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "host/AdminPage.hpp"
#include "host/ApiDocs.hpp"
#include "host/KitchenPage.hpp"
#include "host/MetricsPage.hpp"
#include "host/WebApp.hpp"

namespace dz::host {

namespace {

// 10000 applies whenever env_number gives no value.
std::size_t max_sessions() { return env_number("DAZAVUD_MAX_SESSIONS", 1).value_or(10000); }

// A store that needs longer for "SELECT 1" cannot serve the devices either.
constexpr std::chrono::milliseconds kReadyProbeDeadline{2000};

}  // namespace

// This system keeps the web layer's defaults as they are.
web::EngineConfig TWebDazavud::engine_config() { return web::EngineConfig{}; }

// has_password_ is taken in the initializer list because credentials is moved away further down.
TWebDazavud::TWebDazavud(web::Credentials credentials,
                         std::vector<web::Controller> extra_controllers)
    : has_password_(credentials.password.has_value()) {
    web::EngineConfig config = engine_config();
    int lifetime = 0;
    const std::string timeout = config.get("sessiontimeout");
    // Text that does not start with a number leaves lifetime at 0.
    std::from_chars(timeout.data(), timeout.data() + timeout.size(), lifetime);
    sessions_ = std::make_unique<web::SessionTable>(lifetime, max_sessions());

    std::vector<web::Controller> controllers;
    controllers.push_back(api::TControllerDazavud::controller());
    for (auto& controller : extra_controllers) controllers.push_back(std::move(controller));
    // A copy for the metrics page, taken before make_pipeline receives the original by move.
    web::Credentials metrics_credentials = credentials;
    // The pipeline gets a reference to the table, so sessions_ must be filled first; being
    // declared before pipeline_, it is also destroyed after it.
    pipeline_ = web::make_pipeline(std::move(config), std::move(controllers),
                                   std::move(credentials), *sessions_);
    web::StaticFiles files;
    serve_api_docs(files);
    serve_web_app(files);
    serve_kitchen_page(files);
    pipeline_->serve_files(std::move(files));
    pipeline_->serve_readiness(std::make_shared<web::Readiness>(
        [] { return data::store_answers(data::kConexaoLumbraEstoque, kReadyProbeDeadline); }));
    pipeline_->serve_admin(web::Credentials::admin_from_environment(), answer_admin_page);
    // With a local database the writes' keys are every instance's.
    if (data::local_store::configured())
        pipeline_->keep_keys_in(std::make_unique<api::SharedKeys>());
    // The callback holds this, so the object must stay at its address while the pipeline can
    // answer.
    pipeline_->serve_metrics(std::move(metrics_credentials),
                             [this](std::string& out) { write_metrics_page(out, *sessions_); });
}

}  // namespace dz::host
