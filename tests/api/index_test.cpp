// The controller as the product wires it: TWebDazavud over a real HttpServer.

#include <gtest/gtest.h>

#include "host/uWebDazavud.hpp"
#include "support/http_client.hpp"
#include "web/HttpServer.hpp"

namespace dz::api {
namespace {

using dz::test::HttpClient;

// Each test gets its own fixture, so each runs against a new controller and a new server. web_ is
// declared before server_ because server_ is built from web_.pipeline(); the reverse order of
// destruction then ends the server while the pipeline still exists.
class ProductServer : public ::testing::Test {
  protected:
    ProductServer()
        : web_(web::Credentials{"varentis", std::string("K9#mTq2!xLp4Zr8w")}),
          server_(web_.pipeline(), options()) {
        server_.start();
    }
    static web::ServerOptions options() {
        web::ServerOptions o;
        // Port 0 lets the operating system pick a free port, so parallel runs do not collide.
        // Requests must therefore ask bound_port() for the real one.
        o.port = 0;
        return o;
    }
    dz::test::HttpResponse get(const std::string& target, bool with_auth = true) {
        HttpClient client(server_.bound_port());
        dz::test::HeaderList headers;
        if (with_auth)
            headers.emplace_back("Authorization",
                                 dz::test::basic_authorization("varentis", "K9#mTq2!xLp4Zr8w"));
        return client.request("GET", target, headers);
    }

    host::TWebDazavud web_;
    web::HttpServer server_;
};

TEST_F(ProductServer, IndexPageIsTheExactHtml) {
    const auto r = get("/api");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
    // The comparison is byte for byte. \xC3\xA1 is the UTF-8 form of one accented letter, and the
    // second escape ends there because the following t is not a hexadecimal digit.
    EXPECT_EQ(r.body,
              "<h1><strong><p style = \"font-family:courier;\">API RESTFULL NFC-e</p></strong></h1>"
              "<p><h2>Servidor Varentis Inform\xC3\xA1tica - ATIVO</h2></p>");
    EXPECT_EQ(r.header("X-Powered-By"), "DMVCFramework 3.2.3-radium-beta");
    EXPECT_EQ(r.header("Set-Cookie").rfind("dtsessionid=DT", 0), 0U);
}

TEST_F(ProductServer, IndexMatchesOnlyTheBasePath) {
    // The path matches without regard to case, but a trailing slash makes it another path, and a
    // missing credential gives 401.
    EXPECT_EQ(get("/API").status, 200);
    EXPECT_EQ(get("/api/").status, 404);
    EXPECT_EQ(get("/api", false).status, 401);
    // get() can only send GET, so the POST is built by hand. A known path with the wrong method
    // answers 404, not 405.
    HttpClient client(server_.bound_port());
    EXPECT_EQ(client
                  .request("POST", "/api",
                           {{"Authorization",
                             dz::test::basic_authorization("varentis", "K9#mTq2!xLp4Zr8w")}})
                  .status,
              404);
}

TEST_F(ProductServer, EngineConfigurationHasTheSystemValues) {
    const web::EngineConfig config = host::TWebDazavud::engine_config();
    EXPECT_EQ(config.get("sessiontimeout"), "0");
    EXPECT_EQ(config.get("max_request_size"), "5242880");
    EXPECT_EQ(config.get("default_content_type"), "application/json");
    EXPECT_EQ(config.get("load_system_controllers"), "true");
    // The diagnostic controller is tried first, then the API's rows in table order.
    const auto& routes = web_.pipeline().router().routes();
    // Fatal on purpose: the lines below index up to routes[3].
    ASSERT_GE(routes.size(), 4U);
    EXPECT_EQ(routes[0].pattern, "/system/describeserver.info");
    EXPECT_EQ(routes[3].action, "Index");
}

}  // namespace
}  // namespace dz::api
