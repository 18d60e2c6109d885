#pragma once
// An event-loop thread of its own whose fibers run test bodies, as the
// server's I/O threads run the requests that reach the store.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "common/fiber_loop.hpp"

namespace dz::test {

class FiberThread {
  public:
    FiberThread() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~FiberThread() {
        work_.reset();
        thread_.join();  // every fiber has ended: each holds work until then
    }
    FiberThread(const FiberThread&) = delete;
    FiberThread& operator=(const FiberThread&) = delete;

    // Runs body on a new fiber of the thread; the future ends with it.
    std::future<void> run(std::function<void()> body) {
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        boost::asio::post(context_, [this, body = std::move(body), done]() mutable {
            fiber::start(context_.get_executor(),
                         [body = std::move(body), done, work = work_]() mutable {
                             try {
                                 body();
                                 done->set_value();
                             } catch (...) {
                                 done->set_exception(std::current_exception());
                             }
                         });
        });
        return ended;
    }

    // Whether the loop takes a turn within `within`: no fiber blocks the thread.
    bool responsive(std::chrono::milliseconds within) {
        auto turn = boost::asio::post(context_, boost::asio::use_future);
        return turn.wait_for(within) == std::future_status::ready;
    }

  private:
    boost::asio::io_context context_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace dz::test
