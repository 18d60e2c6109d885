// The health answers on the pipeline alone: which thread answers them, what
// ready says from the kept probe outcome and the shutdown state, and when a
// probe runs. Over HTTP with a real store: tests/api/health_test.cpp.

#include "web/Health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
