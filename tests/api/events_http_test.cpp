// The event stream through the real executable: a write made through one
// instance reaches a stream open on another; a device that reconnects, to
// an instance that lived on after the one it was on was killed, is given
// what it missed; an id no instance can place asks for a reload; a stop
// ends an open stream at once.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/event_stream.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;

PgCluster& pg() { return PgCluster::instance(); }

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";

std::string open_table(StoreServer& server, int codmesa) {
    return server.get("/api/pedido/abrirmesa/" + std::to_string(codmesa) + "/5/ANA").body;
}

class Eventos : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = pg().fresh_database();
        a_.emplace(db_);
        b_.emplace(db_);
        ASSERT_TRUE(a_->listening()) << a_->process().transcript();
        ASSERT_TRUE(b_->listening()) << b_->process().transcript();
    }

    std::string db_;
    std::optional<StoreServer> a_;
    std::optional<StoreServer> b_;
};

TEST_F(Eventos, AWriteThroughOneInstanceReachesAStreamOnTheOther) {
    EventStream fresh(a_->port());
    const auto opened = fresh.next_of("aberto", 5s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, R"({"recarregar":false})");
    auto stream = listening_stream(a_->port());
    const std::string before = stream->id();
    ASSERT_EQ(open_table(*b_, 12), kSucesso);
    const auto event = stream->next_of("mesa", 5s);
    ASSERT_TRUE(event) << "no event for the table opened through the other instance";
    EXPECT_EQ(event->data, R"({"codmesa":12})");
    EXPECT_NE(event->id, before);
    // A read announces nothing.
    EXPECT_EQ(b_->get("/api/pedido/itensmesa/12").status, 200);
    EXPECT_FALSE(stream->next_of("mesa", 500ms));

    const std::string metrics = HttpClient(a_->port()).request("GET", "/metrics").body;
    for (const std::string_view line :
         {"\ndazavud_events_total{kind=\"mesa\"} 1\n", "\ndazavud_event_streams_open 2\n",
          "\ndazavud_event_listener_up{source=\"store\"} 1\n",
          "\ndazavud_event_listener_up{source=\"local\"} 1\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

TEST_F(Eventos, ADeviceWhoseInstanceWasKilledIsGivenWhatItMissedByTheOther) {
    auto stream = listening_stream(a_->port());
    ASSERT_EQ(open_table(*b_, 12), kSucesso);
    const auto seen = stream->next_of("mesa", 5s);
    ASSERT_TRUE(seen);

    a_->process().kill_now();
    stream.reset();
    // Written while the device had no stream (13 twice); another stream on
    // the survivor shows when it has heard them all.
    const auto witness = listening_stream(b_->port());
    for (const int codmesa : {13, 14, 13}) ASSERT_EQ(open_table(*b_, codmesa), kSucesso);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(witness->next_of("mesa", 5s));

    // What was missed comes as one piece, in which a table said twice is said once, last.
    EventStream again(b_->port(), seen->id);
    const auto opened = again.next_of("aberto", 5s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, R"({"recarregar":false})");
    const auto first = again.next_of("mesa", 5s);
    const auto second = again.next_of("mesa", 5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, R"({"codmesa":14})");
    EXPECT_EQ(second->data, R"({"codmesa":13})");
    EXPECT_EQ(second->id, witness->id()) << "the id comes with the piece's last event";
    EXPECT_FALSE(again.next_of("mesa", 300ms)) << "table 12 was seen already";

    // An id the instance cannot place: read everything again.
    EventStream lost(b_->port(), "0123456789ABCDEF.-");
    const auto reload = lost.next_of("aberto", 5s);
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->data, R"({"recarregar":true})");
}

TEST_F(Eventos, AListenerCutOffTellsItsStreamsToReadAgainAndListensAgain) {
    auto stream = listening_stream(a_->port());
    // The store ends the instances' listening connections.
    pg().exec_superuser(
        db_,
        "select pg_terminate_backend(pid) from pg_stat_activity"
        " where application_name = 'dazavud-listen' and datname = current_database()");
    const auto reload = stream->next_of("recarregar", 5s);
    ASSERT_TRUE(reload) << "the stream was not told that events may be lost";
    // Back within its first pause (1 s), it hears writes again.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::optional<StreamEvent> event;
    while (!event && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(open_table(*b_, 12), kSucesso);
        event = stream->next_of("mesa", 500ms);
    }
    ASSERT_TRUE(event) << a_->process().log();
    EXPECT_EQ(event->data, R"({"codmesa":12})");
    EXPECT_NE(a_->process().log().find("Not listening for changes on the store"), std::string::npos)
        << a_->process().log();
}

TEST_F(Eventos, TheStreamNeedsTheCredentialAndEndsWhenTheServerStops) {
    EventStream refused(a_->port(), {}, {});
    EXPECT_EQ(refused.status(), 401);

    auto stream = listening_stream(a_->port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(a_->process().stop(), 0) << a_->process().transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(stream->next(2s));
    EXPECT_TRUE(stream->ended());
}

}  // namespace
}  // namespace dz::test
