// The kept answers of Idempotency-Keys: the key's grammar, the claim's
// outcomes, waiting for a first request still running, and the bounds.

#include "web/Idempotency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace dz::web {
namespace {

using namespace std::chrono_literals;
using Outcome = IdempotencyStore::Outcome;

TEST(IdempotencyKey, Grammar) {
    struct Case {
        std::string field;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"8e03978e-40d5-43e8-bc93-6894a57f9324", "8e03978e-40d5-43e8-bc93-6894a57f9324"},
        {R"("8e03978e-40d5")", "8e03978e-40d5"},
        {R"("a b")", "a b"},  // a blank belongs to a quoted string
        {R"("a\"b\\c")", R"(a"b\c)"},
        {std::string(255, 'x'), std::string(255, 'x')},
        {"", std::nullopt},
        {R"("")", std::nullopt},
        {"a b", std::nullopt},
        {R"("abc)", std::nullopt},
        {R"("abc"x)", std::nullopt},
        {R"("a\b")", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {"a\tb", std::nullopt},
        {std::string(256, 'x'), std::nullopt},
        {"\"" + std::string(256, 'x') + "\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(parse_idempotency_key(c.field), c.key);
    }
}

Request request(std::string body, std::string target = "/api/pedido/incluiradicional") {
    Request r;
    r.method = "POST";
    r.target = std::move(target);
    r.path = r.target;
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

TEST(IdempotencyPrint, EverySpellingOfJsonInUtf8IsOneContentType) {
    struct Case {
        std::string field;
        std::string print;
    };
    const Case cases[] = {
        {"application/json", "application/json"},
        {"Application/JSON", "application/json"},
        {"application/json;charset=utf-8", "application/json"},
        {"application/json ; CHARSET=\"UTF-8\"", "application/json"},
        {"application/json;\tcharset = utf-8 ;", "application/json"},
        {"application/json;", "application/json"},
        {"", ""},
        {"application/json; charset=utf8", "application/json; charset=utf8"},
        {"application/json; charset=\"utf-8", "application/json; charset=\"utf-8"},
        {"application/json; charset", "application/json; charset"},
        {"application/json; charset=utf-8; charset=utf-8",
         "application/json; charset=utf-8; charset=utf-8"},
        {"application/json; q=1", "application/json; q=1"},
        {"application/jsonx", "application/jsonx"},
        {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(content_type_print(c.field), c.print);
    }
    Request spelled = request("{}");
    spelled.headers.set("Content-Type", "Application/Json; Charset=UTF-8");
    EXPECT_EQ(request_print(spelled), request_print(request("{}")));
}

TEST(IdempotencyStore, FirstPerformsRepeatReplaysOtherRequestIsRefused) {
    IdempotencyStore store;
    const auto print = request_print(request("{\"a\":1}"));
    EXPECT_EQ(store.claim("k", print).outcome, Outcome::Perform);
    store.finish("k", {200, "", "application/json", "SUCESSO"});
    const auto again = store.claim("k", print);
    EXPECT_EQ(again.outcome, Outcome::Replay);
    EXPECT_EQ(again.kept.body, "SUCESSO");
    EXPECT_EQ(again.kept.content_type, "application/json");
    for (const auto& other :
         {request("{\"a\":2}"), request("{\"a\":1}", "/api/pedido/incluirpreferencia")}) {
        EXPECT_EQ(store.claim("k", request_print(other)).outcome, Outcome::Mismatch);
    }
    // An abandoned claim (the request ended without an answer) is performed again.
    EXPECT_EQ(store.claim("j", print).outcome, Outcome::Perform);
    store.abandon("j");
    EXPECT_EQ(store.claim("j", print).outcome, Outcome::Perform);
}

TEST(IdempotencyStore, ARepeatWaitsForTheFirstOrGivesUp) {
    IdempotencyStore store({.wait = 5s});
    const auto print = request_print(request("x"));
    ASSERT_EQ(store.claim("k", print).outcome, Outcome::Perform);
    auto repeat = std::async(std::launch::async, [&] { return store.claim("k", print); });
    EXPECT_EQ(repeat.wait_for(100ms), std::future_status::timeout);  // still waiting
    store.finish("k", {200, "", "", "done"});
    const auto claim = repeat.get();
    EXPECT_EQ(claim.outcome, Outcome::Replay);
    EXPECT_EQ(claim.kept.body, "done");

    IdempotencyStore impatient({.wait = 50ms});
    ASSERT_EQ(impatient.claim("k", print).outcome, Outcome::Perform);
    EXPECT_EQ(impatient.claim("k", print).outcome, Outcome::Busy);
}

TEST(IdempotencyStore, KeysAreBoundedInNumberAndAge) {
    IdempotencyStore store({.max_keys = 3, .max_age = 60s});
    const auto print = request_print(request("x"));
    const auto t0 = IdempotencyStore::Clock::now();
    for (const char* key : {"a", "b", "c", "d"}) {
        ASSERT_EQ(store.claim(key, print, t0).outcome, Outcome::Perform);
        store.finish(key, {});
    }
    EXPECT_EQ(store.size(), 3U);  // "a" made room for "d"
    EXPECT_EQ(store.claim("b", print, t0).outcome, Outcome::Replay);
    EXPECT_EQ(store.claim("a", print, t0).outcome, Outcome::Perform);
    store.finish("a", {});
    // A minute on, all of them are gone; a running claim is never dropped.
    ASSERT_EQ(store.claim("r", print, t0).outcome, Outcome::Perform);
    EXPECT_EQ(store.claim("e", print, t0 + 61s).outcome, Outcome::Perform);
    EXPECT_EQ(store.size(), 2U);  // "r" running, "e"
    EXPECT_EQ(store.claim("b", print, t0 + 61s).outcome, Outcome::Perform);
}

}  // namespace
}  // namespace dz::web
