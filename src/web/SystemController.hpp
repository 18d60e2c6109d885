#pragma once
// The diagnostic routes under /system, answered to loopback clients only: the
// route table, the platform, the engine configuration (which holds no secret).

#include <string>

#include "web/Router.hpp"

namespace dz::web {

class EngineConfig;

// The controller of those routes over the router, configuration and server
// name it describes, which must outlive it (the pipeline's own).
[[nodiscard]] Controller system_controller(const Router& router, const EngineConfig& config,
                                           const std::string& server_name);

}  // namespace dz::web
