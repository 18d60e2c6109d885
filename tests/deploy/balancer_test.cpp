// Three real instances on one store behind HAProxy started from the shipped
// deploy/haproxy/dazavud.cfg: which instance answers which device, what the
// balancer refuses, and when an instance leaves the rotation. The request log
// HAProxy writes names the server of every request.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/haproxy_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::array<const char*, 3> kNames = {"a", "b", "c"};

class Balancer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaproxyProcess::installed()) GTEST_SKIP() << "haproxy is not installed";
        db_ = PgCluster::instance().fresh_database();
        // Instance c reaches the store through a link of its own to the
        // cluster's socket, so the test can take its store away alone.
        std::string pattern = (fs::temp_directory_path() / "dz-lb-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        link_dir_ = pattern;
        fs::create_symlink(PgCluster::instance().socket_dir() + "/.s.PGSQL.5432",
                           link_dir_ / ".s.PGSQL.5432");
        std::array<std::uint16_t, 3> ports{};
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            ports[i] = free_port();
            auto& server = instances_[i];
            server = std::make_unique<ServerProcess>();
            IniValues settings = cluster_settings(db_, ports[i]);
            if (i == 2) settings.host_server = settings.host_dbtirvel = link_dir_.string();
            ASSERT_TRUE(server->start_listening(settings, ports[i])) << server->transcript();
        }
        ports_ = ports;
        lb_ = std::make_unique<HaproxyProcess>(ports);
        ASSERT_TRUE(lb_->start()) << lb_->transcript();
        for (const char* name : kNames)
            ASSERT_TRUE(lb_->wait_state(name, "UP")) << name << "\n" << lb_->transcript();
    }
    void TearDown() override {
        std::error_code ignored;
        if (!link_dir_.empty()) fs::remove_all(link_dir_, ignored);
    }

    // One request through the balancer on a connection of its own.
    HttpResponse lb(std::string_view method, std::string_view target, const HeaderList& headers,
                    std::string_view body = {}) {
        HttpClient client(lb_->port());
        return client.request(method, target, headers, body);
    }
    HttpResponse post(std::string_view target, std::string_view body, HeaderList headers) {
        headers.emplace_back("Content-Type", "application/json");
        return lb("POST", target, headers, body);
    }

    // The servers that answered the requests for target, in the order of
    // HAProxy's log, once `count` of them have been logged (a line is written
    // as its request ends, so it may come just after the answer).
    std::vector<std::string> servers_for(std::string_view target, std::size_t count) {
        std::vector<std::string> servers;
        for (const auto until = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            servers.clear();
            for (const auto& r : lb_->requests()) {
                if (r.path == target) servers.push_back(r.server);
            }
            if (servers.size() >= count) break;
        }
        return servers;
    }

    static std::string item(int id, int codmesa) {
        return R"({"id":)" + std::to_string(id) + R"(,"codmesa":)" + std::to_string(codmesa) +
               R"(,"codgru":"0001","codpro":"000010","nompro":"PIZZA","qtdpro":1,"numfab":"",)"
               R"("valbai":10,"valtot":10,"codven":"005","nomven":"ANA","unipro":"UN",)"
               R"("preven":10,"obs":""})";
    }
    static std::string adicional(int iditem, int codmesa) {
        return R"({"iditemmesa":)" + std::to_string(iditem) + R"(,"idadicionalitem":7,"codmesa":)" +
               std::to_string(codmesa) + R"(,"nompro":"BACON","valor":2.5})";
    }

    std::string db_;
    fs::path link_dir_;
    std::array<std::unique_ptr<ServerProcess>, 3> instances_;
    std::array<std::uint16_t, 3> ports_{};
    std::unique_ptr<HaproxyProcess> lb_;
};

// The "name=value" of every Set-Cookie, joined as a Cookie header sends them.
std::string cookies_of(const HttpResponse& r) {
    std::string cookies;
    for (const auto& set : r.all("Set-Cookie")) {
        if (!cookies.empty()) cookies += "; ";
        cookies += set.substr(0, set.find(';'));
    }
    return cookies;
}

std::string cookie(const std::string& cookies, const std::string& name) {
    const auto at = cookies.find(name + "=");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 1;
    return cookies.substr(from, cookies.find(';', from) - from);
}

TEST_F(Balancer, CookieKeepingDeviceStaysOnOneInstanceWithItsSessionAlone) {
    const auto first = lb("GET", "/api/pedido/itensmesa/1", test_user_authorization());
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string cookies = cookies_of(first);
    const std::string pinned = cookie(cookies, "dzlb");
    ASSERT_TRUE(pinned == "a" || pinned == "b" || pinned == "c") << cookies;
    ASSERT_FALSE(cookie(cookies, "dtsessionid").empty()) << cookies;

    // No credentials from here on: only the instance holding the session can answer.
    for (int i = 0; i < 9; ++i) {
        const auto r = lb("GET", "/api/pedido/itensmesa/1", {{"Cookie", cookies}});
        ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.body;
        EXPECT_EQ(cookie(cookies_of(r), "dzlb"), "") << "the balancer moved the device";
    }
    const auto servers = servers_for("/api/pedido/itensmesa/1", 10);
    EXPECT_EQ(servers.size(), 10U);
    for (const auto& server : servers) EXPECT_EQ(server, pinned);

    // The same session without the balancer's cookie is spread, and the other
    // instances do not know it: the pinning is what keeps the device signed in.
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
        refused = lb("GET", "/api/pedido/itensmesa/1",
                     {{"Cookie", "dtsessionid=" + cookie(cookies, "dtsessionid")}})
                      .status == 401;
    }
    EXPECT_TRUE(refused) << "another instance accepted a session it never made";
}

TEST_F(Balancer, CookieLessDeviceIsSpreadAndItsKeyedRetryIsReplayed) {
    const auto basic = test_user_authorization();
    // Without a key the balancer goes round its ring of servers: every
    // instance gets some of a few requests, and each answers.
    std::set<std::string> seen;
    for (std::size_t i = 1; i <= 30 && seen.size() < 3; ++i) {
        EXPECT_EQ(lb("GET", "/api/pedido/itensmesa/1", basic).status, 200);
        const auto servers = servers_for("/api/pedido/itensmesa/1", i);
        seen.insert(servers.begin(), servers.end());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));

    ASSERT_EQ(lb("GET", "/api/pedido/abrirmesa/3/5/ANA", basic).body, kSucesso);
    ASSERT_EQ(post("/api/pedido/additem", item(301, 3), basic).body, kSucesso);
    // Each add-on sent twice under its key, as a device whose first answer
    // was lost: the repeat reaches the instance that holds the key.
    const std::array<const char*, 4> keys = {"\"lb-1\"", "\"lb-2\"", "\"lb-3\"", "\"lb-4\""};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        HeaderList keyed = basic;
        keyed.emplace_back("Idempotency-Key", key);
        const auto first = post("/api/pedido/incluiradicional", adicional(301, 3), keyed);
        EXPECT_EQ(first.body, kSucesso);
        EXPECT_EQ(first.header("Idempotent-Replayed"), "");
        const auto again = post("/api/pedido/incluiradicional", adicional(301, 3), keyed);
        EXPECT_EQ(again.body, kSucesso);
        EXPECT_EQ(again.header("Idempotent-Replayed"), "true");
    }
    const auto keyed_servers = servers_for("/api/pedido/incluiradicional", 2 * keys.size());
    ASSERT_EQ(keyed_servers.size(), 2 * keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keyed_servers[2 * i], keyed_servers[2 * i + 1]) << keys[i];
    EXPECT_EQ(PgCluster::instance().value(
                  db_, "select count(*) from arqmesasadicionais where iditemmesa = 301"),
              std::to_string(keys.size()));
}

TEST_F(Balancer, SystemAndMetricsAreRefusedWhileHealthChecksReachTheInstances) {
    const auto basic = test_user_authorization();
    for (const char* path : {"/metrics", "/system/info", "/system/", "/systemx"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(lb("GET", path, basic).status, 404);
        EXPECT_EQ(lb("GET", path, {}).status, 404);
    }
    // The same instance answers /metrics to a local caller that comes straight to it.
    EXPECT_EQ(HttpClient(ports_[0]).request("GET", "/metrics", basic).status, 200);
    EXPECT_EQ(lb("GET", "/health/ready", {}).status, 200);
    // Each server's checks ask its /health/ready (a layer 7 check) and get 200.
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        std::string status;
        std::string code;
        for (int i = 0; i < 100 && (status != "L7OK" || code != "200"); ++i) {
            std::this_thread::sleep_for(50ms);  // the first check runs within a second
            status = lb_->stat(name, "check_status");
            code = lb_->stat(name, "check_code");
        }
        EXPECT_EQ(status, "L7OK");
        EXPECT_EQ(code, "200");
    }
}

TEST_F(Balancer, InstancesLeaveTheRotationWhenStoppedOrCutFromTheStore) {
    const auto basic = test_user_authorization();
    // b stops listening: requests keep succeeding while the checks find out.
    instances_[1]->send_line("stop");
    ASSERT_TRUE(instances_[1]->wait_for_output("Stopping server"));
    for (int i = 0; i < 200 && port_accepts(ports_[1]); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(port_accepts(ports_[1]));
    int failed = 0;
    int sent = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && !lb_->wait_state("b", "DOWN", 0ms); ++sent) {
        failed += lb("GET", "/api/pedido/itensmesa/1", basic).status != 200;
    }
    EXPECT_TRUE(lb_->wait_state("b", "DOWN", 0ms)) << lb_->transcript();
    EXPECT_GT(sent, 0);
    EXPECT_EQ(failed, 0) << "of " << sent << " requests while b went down";

    // c loses its store: its link goes and every store session is cut; a and
    // b's successors reconnect through the cluster's own socket, c cannot.
    fs::remove(link_dir_ / ".s.PGSQL.5432");
    (void)PgCluster::instance().value(db_,
                                      "select count(pg_terminate_backend(pid)) from "
                                      "pg_stat_activity where application_name = 'dazavud' "
                                      "and datname = current_database()");
    EXPECT_TRUE(lb_->wait_state("c", "DOWN")) << lb_->transcript();
    EXPECT_EQ(HttpClient(ports_[2]).request("GET", "/health/ready").status, 503);
    EXPECT_EQ(HttpClient(ports_[0]).request("GET", "/health/ready").status, 200);

    for (int i = 0; i < 6; ++i) {
        const auto r = lb("GET", "/api/pedido/itensmesa/2", basic);
        EXPECT_EQ(r.status, 200) << r.body;
    }
    const auto servers = servers_for("/api/pedido/itensmesa/2", 6);
    EXPECT_EQ(servers.size(), 6U);
    for (const auto& server : servers) EXPECT_EQ(server, "a");
}

}  // namespace
}  // namespace dz::test
