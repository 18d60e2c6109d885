// The event stream through HAProxy started from the shipped
// deploy/haproxy/dazavud.cfg, with two instances on one store (the
// configuration's third server has nothing listening and is down): a stream
// is one long answer through the balancer, which hears the writes made on the
// other instance, outlives the balancer's request and keep-alive time-outs on
// its heartbeats, and, cut by its instance's death, resumes on the survivor
// with its Last-Event-ID and misses nothing.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/event_stream.hpp"
#include "support/haproxy_process.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";

// The server named by the balancer's "dzlb" cookie in an answer's head.
std::string pinned_server(const std::string& head) {
    for (const char* name : {"Set-Cookie: dzlb=", "set-cookie: dzlb="}) {
        const auto at = head.find(name);
        if (at == std::string::npos) continue;
        const auto from = at + std::string_view(name).size();
        return head.substr(from, head.find_first_of(";\r", from) - from);
    }
    return {};
}

std::string open_table(std::uint16_t port, int codmesa) {
    return HttpClient(port)
        .request("GET", "/api/pedido/abrirmesa/" + std::to_string(codmesa) + "/5/ANA",
                 test_user_authorization())
        .body;
}

class BalancedEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaproxyProcess::installed()) GTEST_SKIP() << "haproxy is not installed";
        db_ = PgCluster::instance().fresh_database();
        std::array<std::uint16_t, 3> ports{free_port(), free_port(), free_port()};
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            instances_[i] = std::make_unique<ServerProcess>();
            ASSERT_TRUE(instances_[i]->start_listening(cluster_settings(db_, ports[i]), ports[i]))
                << instances_[i]->transcript();
        }
        ports_ = ports;
        lb_ = std::make_unique<HaproxyProcess>(ports);
        ASSERT_TRUE(lb_->start()) << lb_->transcript();
        ASSERT_TRUE(lb_->wait_state("a", "UP")) << lb_->transcript();
        ASSERT_TRUE(lb_->wait_state("b", "UP")) << lb_->transcript();
        ASSERT_TRUE(lb_->wait_state("c", "DOWN")) << lb_->transcript();
    }

    // A stream through the balancer whose instance has begun to hear the
    // store (its listener's marker has named the store's part of the id).
    std::unique_ptr<EventStream> balanced_stream(
        std::string_view last_event_id = {},
        const HeaderList& headers = test_user_authorization()) {
        auto stream = std::make_unique<EventStream>(lb_->port(), last_event_id, headers);
        EXPECT_EQ(stream->status(), 200) << stream->head();
        EXPECT_NE(stream->head().find("text/event-stream"), std::string::npos) << stream->head();
        if (!last_event_id.empty()) return stream;
        const auto until = Clock::now() + 5s;
        while ((stream->id().empty() || stream->id().starts_with("-")) && Clock::now() < until &&
               !stream->ended())
            (void)stream->next(100ms);
        EXPECT_FALSE(stream->id().starts_with("-")) << "the instance does not listen to the store";
        return stream;
    }

    // The index of the instance the balancer gave the stream to.
    static std::size_t holder_of(const EventStream& stream) {
        const std::string server = pinned_server(stream.head());
        EXPECT_TRUE(server == "a" || server == "b") << stream.head();
        return server == "b" ? 1 : 0;
    }

    std::string db_;
    std::array<std::unique_ptr<ServerProcess>, 2> instances_;
    std::array<std::uint16_t, 3> ports_{};
    std::unique_ptr<HaproxyProcess> lb_;
};

TEST_F(BalancedEvents, AWriteOnTheOtherInstanceReachesAStreamThroughTheBalancer) {
    auto stream = balanced_stream();
    const std::size_t holder = holder_of(*stream);
    const std::uint16_t other = ports_[1 - holder];

    const auto written = Clock::now();
    ASSERT_EQ(open_table(other, 21), kSucesso);
    const auto event = stream->next_of("mesa", 5s);
    ASSERT_TRUE(event) << "no event through the balancer for a write on the other instance\n"
                       << lb_->transcript();
    EXPECT_EQ(event->data, R"({"codmesa":21})");
    EXPECT_LT(Clock::now() - written, 3s);

    // With nothing to say the instance sends its heartbeat: the balancer
    // passes it on, and keeps the stream past its 10 s request and
    // keep-alive time-outs, which apply between requests, not to an answer.
    const int comments = stream->comments();
    for (const auto until = Clock::now() + 20s;
         stream->comments() == comments && !stream->ended() && Clock::now() < until;)
        (void)stream->next(1s);
    EXPECT_GT(stream->comments(), comments) << "no heartbeat came through the balancer";
    ASSERT_FALSE(stream->ended()) << lb_->transcript();
    ASSERT_EQ(open_table(lb_->port(), 22), kSucesso);
    const auto later = stream->next_of("mesa", 5s);
    ASSERT_TRUE(later) << "the stream went deaf after its heartbeat";
    EXPECT_EQ(later->data, R"({"codmesa":22})");
}

TEST_F(BalancedEvents, AStreamCutByItsInstancesDeathResumesOnTheSurvivorWithNothingMissed) {
    auto stream = balanced_stream();
    const std::size_t holder = holder_of(*stream);
    const std::size_t survivor = 1 - holder;
    const std::string holder_name = holder == 0 ? "a" : "b";
    ASSERT_EQ(open_table(ports_[survivor], 31), kSucesso);
    const auto seen = stream->next_of("mesa", 5s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, R"({"codmesa":31})");

    instances_[holder]->kill_now();
    const auto killed = Clock::now();
    EXPECT_FALSE(stream->next(5s));
    EXPECT_TRUE(stream->ended()) << "the balancer kept a dead instance's stream open";
    EXPECT_LT(Clock::now() - killed, 3s);

    // Written while the device has no stream: on the survivor, and through
    // the balancer, which may still take the dead instance for up (its checks
    // need a second or so): a request sent there fails to connect and is
    // dispatched to the survivor.
    ASSERT_EQ(open_table(ports_[survivor], 32), kSucesso);
    ASSERT_EQ(open_table(lb_->port(), 33), kSucesso);

    // Back at once with its id and the cookie that pins it to the dead
    // instance, as a browser's EventSource reconnects.
    HeaderList headers = test_user_authorization();
    headers.emplace_back("Cookie", "dzlb=" + holder_name);
    auto again = balanced_stream(seen->id, headers);
    EXPECT_EQ(pinned_server(again->head()), survivor == 0 ? "a" : "b") << again->head();
    ASSERT_EQ(open_table(lb_->port(), 34), kSucesso);
    // What it missed, then what came after, in order: no reload, nothing
    // seen twice.
    const auto opened = again->next(5s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, "aberto");
    EXPECT_EQ(opened->data, R"({"recarregar":false})");
    for (const int codmesa : {32, 33, 34}) {
        const auto e = again->next(5s);
        ASSERT_TRUE(e) << "table " << codmesa << " was missed";
        EXPECT_EQ(e->kind + " " + e->data, R"(mesa {"codmesa":)" + std::to_string(codmesa) + "}");
    }
    const auto extra = again->next(500ms);
    EXPECT_FALSE(extra) << extra->kind << " " << extra->data;
    EXPECT_TRUE(lb_->wait_state(holder_name, "DOWN")) << lb_->transcript();
}

}  // namespace
}  // namespace dz::test
