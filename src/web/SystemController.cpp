#include "web/SystemController.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <thread>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "web/ActionContext.hpp"
#include "web/Pipeline.hpp"

namespace dz::web {

Controller system_controller(const Router& router, const EngineConfig& config,
                             const std::string& server_name) {
    const auto local_only = [](const ActionContext& c) {
        if (!c.request().local_client()) throw MvcError("Forbidden: local requests only", 403);
    };
    Controller controller{"TMVCSystemController", "/system", {}};
    controller.rows.push_back({"DescribeServer", Method::Get, "/describeserver.info",
                               [&router, local_only](ActionContext& c) {
                                   local_only(c);
                                   json::ObjectWriter w;
                                   w.begin_array();
                                   for (const Route& route : router.routes()) {
                                       w.begin_object();
                                       w.key("controller").string(route.controller);
                                       w.key("action").string(route.action);
                                       w.key("method").string(method_name(route.method));
                                       w.key("path").string(route.pattern);
                                       w.end_object();
                                   }
                                   w.end_array();
                                   c.render_record_json(w.take());
                               },
                               true});
    controller.rows.push_back({"DescribePlatform", Method::Get, "/describeplatform.info",
                               [&server_name, local_only](ActionContext& c) {
                                   local_only(c);
                                   utsname name{};
                                   uname(&name);
                                   json::ObjectWriter w;
                                   w.begin_object();
                                   w.key("server").string(server_name);
                                   w.key("framework").string(kPoweredBy);
                                   w.key("os").string(name.sysname);
                                   w.key("release").string(name.release);
                                   w.key("machine").string(name.machine);
                                   w.key("cpus").integer(std::thread::hardware_concurrency());
                                   w.key("pid").integer(getpid());
                                   w.end_object();
                                   c.render_record_json(w.take());
                               },
                               true});
    controller.rows.push_back({"ServerConfig", Method::Get, "/serverconfig.info",
                               [&config, local_only](ActionContext& c) {
                                   local_only(c);
                                   // The configuration table holds no secret: credentials live in
                                   // Credentials only.
                                   json::ObjectWriter w;
                                   w.begin_object();
                                   for (const auto& [key, value] : config.entries())
                                       w.key(key).string(value);
                                   w.end_object();
                                   c.render_record_json(w.take());
                               },
                               true});
    return controller;
}

}  // namespace dz::web
