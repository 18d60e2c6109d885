#pragma once
// The product's pipeline (make_pipeline) over test-only routes, served by a real HttpServer on an
// ephemeral port.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "web/HttpServer.hpp"
#include "web/Middlewares.hpp"
#include "web/Pipeline.hpp"
#include "web/Router.hpp"
#include "web/Sessions.hpp"

namespace dz::web::testing {

inline constexpr const char* kUser = "varentis";

inline constexpr const char* kGoodPassword = "Pa55w0rd-16chars";

std::vector<Controller> test_controllers();

// Points the server log at a temporary folder before its first use.
std::string test_log_dir();

struct TestServer {
    explicit TestServer(ServerOptions options = {},
                        std::vector<Controller> controllers = test_controllers());
    ~TestServer();

    [[nodiscard]] std::uint16_t port() const { return server->bound_port(); }
    [[nodiscard]] std::string auth() const;

    SessionTable sessions;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<HttpServer> server;
};

}  // namespace dz::web::testing
