#include "host/uWebDazavud.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "api/uDazavudController.hpp"

namespace dz::host {

namespace {

constexpr std::size_t kCompressionThreshold = 1024;

std::size_t max_sessions() {
    constexpr std::size_t kDefault = 10000;
    const char* text = std::getenv("DAZAVUD_MAX_SESSIONS");
    if (text == nullptr) return kDefault;
    const std::string_view view(text);
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    return (ec == std::errc{} && end == view.data() + view.size() && value > 0) ? value : kDefault;
}

}  // namespace

web::EngineConfig TWebDazavud::engine_config() {
    web::EngineConfig config;  // the web layer's defaults first, then ours
    config.set("sessiontimeout", "0");
    config.set("default_content_type", "application/json");
    config.set("default_content_charset", "UTF-8");
    config.set("allow_unhandled_action", "false");
    config.set("load_system_controllers", "true");
    config.set("default_view_file_extension", "html");
    config.set("view_path", "templates");
    config.set("max_entities_record_count", "20");
    config.set("server_signature", "true");
    config.set("xpoweredby", "true");
    config.set("max_request_size", std::to_string(5242880));
    return config;
}

TWebDazavud::TWebDazavud(web::Credentials credentials,
                         std::vector<web::Controller> extra_controllers)
    : has_password_(credentials.password.has_value()) {
    web::EngineConfig config = engine_config();
    int lifetime = 0;
    const std::string timeout = config.get("sessiontimeout");
    std::from_chars(timeout.data(), timeout.data() + timeout.size(), lifetime);
    sessions_ = std::make_unique<web::SessionTable>(lifetime, max_sessions());

    std::vector<web::Controller> controllers;
    controllers.push_back(api::TControllerDazavud::controller());
    for (auto& controller : extra_controllers) controllers.push_back(std::move(controller));
    pipeline_ = std::make_unique<web::Pipeline>(std::move(config), std::move(controllers));

    // Compression first, then authentication: the order their hooks run in.
    pipeline_->add(std::make_unique<web::CompressionMiddleware>(kCompressionThreshold));
    pipeline_->add(std::make_unique<web::BasicAuthMiddleware>(
        std::move(credentials), std::string(web::kRealm), pipeline_->server_name(), *sessions_));
}

}  // namespace dz::host
