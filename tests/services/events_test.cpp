// Where a reconnecting stream starts: the hub's reading of a Last-Event-ID
// against what it holds, and the events a stream is handed from there.

#include "services/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace dz::services::events {
namespace {

constexpr std::string_view kS1 = "00000000000000A1";
constexpr std::string_view kS2 = "00000000000000A2";
constexpr std::string_view kL1 = "00000000000000B1";

std::string table(std::string_view token, int codmesa) {
    return std::string(token) + " mesa {\"codmesa\": " + std::to_string(codmesa) + "}";
}

std::vector<std::string> kinds_from(Hub& hub, std::uint64_t from) {
    const std::atomic<bool> no{false};
    std::vector<std::string> out;
    for (const EventPtr& e : hub.wait(from, fiber::Condition::Clock::now(), no).events)
        out.push_back(e->kind + (e->token.empty() ? "" : ":" + e->token));
    return out;
}

TEST(EventHub, AnEventIsKeptCompactAndAMalformedNotificationIsDropped) {
    Hub hub;
    hub.deliver(Source::store, table(kS1, 5));
    hub.deliver(Source::store, "not-a-token mesa {}");
    hub.deliver(Source::store, std::string(kS2) + " mesa [1]");
    hub.deliver(Source::store, std::string(kS2) + " Mesa {}");
    hub.deliver(Source::store, std::string(kS2) + " mesa {\"codmesa\":");
    const std::atomic<bool> no{false};
    const auto batch = hub.wait(1, fiber::Condition::Clock::now(), no);
    ASSERT_EQ(batch.events.size(), 1U);
    EXPECT_EQ(batch.events[0]->block, "event: mesa\ndata: {\"codmesa\":5}\n\n");
    EXPECT_EQ(batch.next, 2U);

    // One notification carries several events, a line each; a bad line costs only itself.
    hub.deliver(Source::store, table(kS2, 6) + "\nbad line\n" + table("00000000000000A3", 7));
    EXPECT_EQ(kinds_from(hub, 2),
              (std::vector<std::string>{"mesa:" + std::string(kS2), "mesa:00000000000000A3"}));
}

TEST(EventHub, OfEventsThatSayTheSameABatchHoldsOnlyTheLast) {
    Hub hub(4);
    hub.deliver(Source::store, table(kS1, 5));
    hub.deliver(Source::store, table(kS2, 6));
    hub.deliver(Source::store, table("00000000000000A3", 5));
    EXPECT_EQ(kinds_from(hub, 1),
              (std::vector<std::string>{"mesa:" + std::string(kS2), "mesa:00000000000000A3"}));
    // A batch that starts after the first says it too: it has nothing later.
    hub.deliver(Source::store, table("00000000000000A4", 6));
    EXPECT_EQ(kinds_from(hub, 3),
              (std::vector<std::string>{"mesa:00000000000000A3", "mesa:00000000000000A4"}));
    EXPECT_EQ(kinds_from(hub, 2),
              (std::vector<std::string>{"mesa:00000000000000A3", "mesa:00000000000000A4"}));
    // Past the kept events, the oldest go and what they said is said by the later ones.
    hub.deliver(Source::store, table("00000000000000A5", 5));
    hub.deliver(Source::store, table("00000000000000A6", 7));
    EXPECT_EQ(kinds_from(hub, 3),
              (std::vector<std::string>{"mesa:00000000000000A4", "mesa:00000000000000A5",
                                        "mesa:00000000000000A6"}));
}

TEST(EventHub, ALastEventIdResumesAfterEachSourceOrAsksForAReload) {
    Hub hub;
    hub.deliver(Source::store, std::string(kS1) + " inicio ");  // seq 1
    hub.deliver(Source::local, std::string(kL1) + " inicio ");  // seq 2
    hub.deliver(Source::store, table(kS2, 7));                  // seq 3
    hub.deliver(Source::local, "00000000000000B2 ticket {}");   // seq 4
    hub.deliver(Source::store, table("00000000000000A3", 8));   // seq 5

    struct Case {
        std::string id;
        bool reload;
        std::uint64_t from;
        std::uint64_t seen_store;
        std::uint64_t seen_local;
    };
    const Case cases[] = {
        // No id: from now on, named by the newest of each source.
        {"", false, 6, 5, 5},
        // Both known: the store after seq 3, the local database after seq 2.
        {std::string(kS2) + "." + std::string(kL1), false, 3, 3, 2},
        {std::string(kS1) + "." + std::string(kL1), false, 2, 1, 2},
        // A token this instance never had, a malformed id, a source unseen.
        {"00000000000000FF." + std::string(kL1), true, 6, 5, 5},
        {"garbage", true, 6, 5, 5},
        {std::string(kS2) + ".-", true, 6, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Start start = hub.resume(c.id);
        EXPECT_EQ(start.reload, c.reload);
        EXPECT_EQ(start.from, c.from);
        EXPECT_EQ(start.seen_store, c.seen_store);
        EXPECT_EQ(start.seen_local, c.seen_local);
    }
    EXPECT_EQ(hub.resume("").store_token, "00000000000000A3");
    EXPECT_EQ(hub.resume("").local_token, "00000000000000B2");
}

TEST(EventHub, AGapAfterTheLastSeenEventAsksForAReloadAndOneIsKeptPerLoss) {
    Hub hub;
    hub.deliver(Source::store, table(kS1, 5));
    hub.lost(Source::store);
    hub.lost(Source::store);  // the same loss: no second gap
    hub.deliver(Source::store, table(kS2, 6));
    EXPECT_EQ(kinds_from(hub, 1), (std::vector<std::string>{"mesa:" + std::string(kS1), "lacuna",
                                                            "mesa:" + std::string(kS2)}));
    EXPECT_TRUE(hub.resume(std::string(kS1) + ".-").reload);
    EXPECT_FALSE(hub.resume(std::string(kS2) + ".-").reload);
}

TEST(EventHub, AStreamThatFellBehindTheKeptEventsIsToldSo) {
    Hub hub(2);
    hub.deliver(Source::store, table(kS1, 1));
    hub.deliver(Source::store, table(kS2, 2));
    hub.deliver(Source::store, table("00000000000000A3", 3));
    const std::atomic<bool> no{false};
    const auto batch = hub.wait(1, fiber::Condition::Clock::now(), no);
    EXPECT_TRUE(batch.behind);
    ASSERT_EQ(batch.events.size(), 2U);
    EXPECT_EQ(batch.events[0]->seq, 2U);
    EXPECT_TRUE(hub.resume(std::string(kS1) + ".-").reload);
}

}  // namespace
}  // namespace dz::services::events
