#pragma once
// TWebDazavud: the engine configuration, the controllers and the middlewares of
// the request pipeline, wired once for the life of the server.

#include <memory>
#include <vector>

#include "web/Middlewares.hpp"
#include "web/Pipeline.hpp"
#include "web/Router.hpp"
#include "web/Sessions.hpp"

namespace dz::host {

class TWebDazavud {
  public:
    // extra_controllers are matched after TControllerDazavud; tests use them to
    // add routes of their own, the product adds none.
    explicit TWebDazavud(web::Credentials credentials = web::Credentials::from_environment(),
                         std::vector<web::Controller> extra_controllers = {});

    [[nodiscard]] web::Pipeline& pipeline() noexcept { return *pipeline_; }
    [[nodiscard]] web::SessionTable& sessions() noexcept { return *sessions_; }
    [[nodiscard]] bool has_password() const noexcept { return has_password_; }

    // The engine configuration as this system sets it.
    [[nodiscard]] static web::EngineConfig engine_config();

  private:
    bool has_password_;
    std::unique_ptr<web::SessionTable> sessions_;
    std::unique_ptr<web::Pipeline> pipeline_;
};

}  // namespace dz::host
