// The health answers on the pipeline alone: which thread answers them, what
// ready says from the kept probe outcome and the shutdown state, and when a
// probe runs. Over HTTP with a real store: tests/api/health_test.cpp.

#include "web/Health.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/ActionContext.hpp"
#include "web/Pipeline.hpp"

namespace dz::web {
namespace {

using namespace std::chrono_literals;

Request get(std::string path) {
    Request request;
    request.method = "GET";
    request.target = path;
    request.path = std::move(path);
    return request;
}

struct Probed {
    std::atomic<int> calls{0};
    std::atomic<bool> answer{true};
};

std::shared_ptr<Readiness> readiness_on(Probed& probed, std::chrono::milliseconds fresh_for) {
    return std::make_shared<Readiness>(
        [&probed] {
            ++probed.calls;
            return probed.answer.load();
        },
        fresh_for);
}

TEST(Readiness, ProbesOnlyWhenTheKeptOutcomeIsStale) {
    Probed probed;
    auto readiness = readiness_on(probed, 200ms);
    EXPECT_FALSE(readiness->fresh());
    EXPECT_FALSE(readiness->ready());  // nothing probed yet
    readiness->refresh();
    readiness->refresh();  // fresh: the first outcome serves
    EXPECT_EQ(probed.calls.load(), 1);
    EXPECT_TRUE(readiness->ready());
    probed.answer = false;
    while (readiness->fresh()) std::this_thread::sleep_for(10ms);
    readiness->refresh();
    EXPECT_EQ(probed.calls.load(), 2);
    EXPECT_FALSE(readiness->ready());
}

// Ready requests that come while a probe runs take its outcome: one probe.
TEST(Readiness, RequestsDuringAProbeTakeItsOutcome) {
    std::atomic<int> calls{0};
    std::promise<void> go_on;
    const std::shared_future<void> released = go_on.get_future().share();
    Readiness readiness(
        [&] {
            ++calls;
            released.wait();
            return true;
        },
        60s);
    std::thread first([&] { readiness.refresh(); });
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    std::thread second([&] { readiness.refresh(); });
    std::this_thread::sleep_for(100ms);  // the second is inside refresh() by then
    go_on.set_value();
    first.join();
    second.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(readiness.ready());
}

TEST(HealthPipeline, AnswersOnTheConnectionThreadAndProbesOnlyWhenStale) {
    SessionTable sessions(0, 8);
    auto pipeline =
        make_pipeline(EngineConfig{}, {}, Credentials{"varentis", std::string("secret")}, sessions);
    Probed probed;
    pipeline->serve_readiness(readiness_on(probed, 60s));

    const auto waits = [&](const char* path) {
        const Request request = get(path);
        return pipeline->waits_for(request, pipeline->route(request));
    };
    EXPECT_EQ(waits("/health/live"), Pipeline::Wait::none);
    EXPECT_EQ(waits("/health/ready"), Pipeline::Wait::probe);
    // run() itself never probes: until a probe ran, ready is 503.
    EXPECT_EQ(pipeline->run(get("/health/ready")).status, 503);
    EXPECT_EQ(probed.calls.load(), 0);
    pipeline->refresh_readiness();
    EXPECT_EQ(waits("/health/ready"), Pipeline::Wait::none);
    EXPECT_EQ(pipeline->run(get("/health/ready")).status, 200);
    EXPECT_EQ(pipeline->run(get("/health/live")).status, 200);
    EXPECT_EQ(probed.calls.load(), 1);

    pipeline->enter_shutdown();
    EXPECT_EQ(pipeline->run(get("/health/ready")).status, 503);
    EXPECT_EQ(pipeline->run(get("/health/live")).status, 200);
}

// What each kind of request waits for while it runs, from the one function
// that decides it: nothing for what is answered from memory, the probe for a
// stale ready request, the store for a route that touches it, and a printer
// too for one that prints.
TEST(PipelineWaits, EachKindOfRequestWaitsForWhatItNeeds) {
    const auto noop = [](ActionContext& c) { c.render_text(""); };
    std::vector<Controller> controllers{
        {"TTest",
         "/api",
         {
             {"Ping", Method::Get, "/ping", noop, true},
             {"Read", Method::Get, "/read", noop},
             {"Write", Method::Post, "/write", noop, false, true},
             {"Print", Method::Get, "/print", noop, false, true, true},
         }}};
    SessionTable sessions(0, 8);
    auto pipeline = make_pipeline(EngineConfig{}, std::move(controllers),
                                  Credentials{"varentis", std::string("secret")}, sessions);
    static constexpr std::array<EmbeddedFile, 1> kPage{{{"index.html", "<p>page</p>", "", ""}}};
    StaticFiles files;
    files.mount("/app/", kPage);
    pipeline->serve_files(std::move(files));
    pipeline->serve_metrics(Credentials{"varentis", std::string("secret")}, [](std::string&) {});
    Probed probed;
    pipeline->serve_readiness(readiness_on(probed, 60s));

    using Wait = Pipeline::Wait;
    struct Case {
        const char* method;
        const char* path;
        Wait waits;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.path);
            Request request = get(c.path);
            request.method = c.method;
            EXPECT_EQ(pipeline->waits_for(request, pipeline->route(request)), c.waits);
        }
    };
    check({
        {"GET", "/health/live", Wait::none},
        {"GET", "/health/ready", Wait::probe},  // never probed yet
        {"GET", "/metrics", Wait::none},
        {"GET", "/app/", Wait::none},
        {"GET", "/api/nowhere", Wait::none},
        {"POST", "/api/ping", Wait::none},  // no such route: the 404
        {"GET", "/api/ping", Wait::none},
        {"GET", "/api/read", Wait::store},
        {"POST", "/api/write", Wait::store},
        {"GET", "/api/print", Wait::printer},
    });
    pipeline->refresh_readiness();
    check({{"GET", "/health/ready", Wait::none}});
    EXPECT_EQ(probed.calls.load(), 1);
}

TEST(HealthPipeline, ReadyFollowsAFailedProbe) {
    SessionTable sessions(0, 8);
    auto pipeline =
        make_pipeline(EngineConfig{}, {}, Credentials{"varentis", std::string("secret")}, sessions);
    Probed probed;
    probed.answer = false;
    pipeline->serve_readiness(readiness_on(probed, 60s));
    pipeline->refresh_readiness();
    const Response response = pipeline->run(get("/health/ready"));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "unavailable\n");
}

}  // namespace
}  // namespace dz::web
