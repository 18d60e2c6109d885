// The balancer's refusal of /system and /metrics holds for every spelling an
// instance would route: the instance percent-decodes the path and matches its
// routes in any letter case, and it takes every request from the balancer (on
// the same machine) for a local one, so a spelling that slips past the
// balancer reaches the local-only pages. Each spelling is first shown to
// reach its page when sent straight to the instance, so the table cannot pass
// by asking for pages that do not exist.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/haproxy_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

TEST(BalancerPaths, EverySpellingOfSystemAndMetricsIsRefused) {
    if (!HaproxyProcess::installed()) GTEST_SKIP() << "haproxy is not installed";
    StoreServer instance(PgCluster::instance().fresh_database());
    ASSERT_TRUE(instance.listening()) << instance.process().transcript();
    // The one instance stands for all three servers.
    HaproxyProcess lb({instance.port(), instance.port(), instance.port()});
    ASSERT_TRUE(lb.start()) << lb.transcript();

    struct Case {
        const char* target;
        const char* body_starts;  // what the instance's own page begins with
    };
    const Case cases[] = {
        {"/metrics", "# HELP"},
        {"/%6detrics", "# HELP"},
        {"/%6Detrics?x=1", "# HELP"},
        {"/system/describeplatform.info", R"({"server":)"},
        {"/SYSTEM/describeplatform.info", R"({"server":)"},
        {"/System/serverconfig.info", R"({"sessiontimeout":)"},
        {"/%73ystem/describeplatform.info", R"({"server":)"},
        {"/%53YSTEM/describeserver.info", "["},
    };
    const HeaderList basic = test_user_authorization();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse direct = instance.get(c.target);
        ASSERT_EQ(direct.status, 200) << direct.body;
        EXPECT_EQ(direct.body.rfind(c.body_starts, 0), 0U) << direct.body.substr(0, 80);
        // Through the balancer: the balancer's own 404, with or without credentials.
        for (const HeaderList& headers : {basic, HeaderList{}}) {
            const HttpResponse through = HttpClient(lb.port()).request("GET", c.target, headers);
            EXPECT_EQ(through.status, 404) << through.body.substr(0, 80);
            EXPECT_EQ(through.body.find(c.body_starts), std::string::npos);
        }
    }
    // The balancer still passes what the devices use.
    EXPECT_EQ(HttpClient(lb.port()).request("GET", "/api/pedido/itensmesa/1", basic).status, 200);
}

}  // namespace
}  // namespace dz::test
