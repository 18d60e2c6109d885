/*
 * Runs a small event loop on its own thread that waits for SIGINT or SIGTERM and hands the number
 * to the callback. Because the callback is an ordinary function call on that thread, it is not
 * bound by the limits of a signal handler.
 */
#include "web/SignalWatcher.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

namespace dz::web {

struct SignalWatcher::Impl {
    explicit Impl(std::function<void(int)> callback) : on_signal(std::move(callback)) {
        // The wait is queued before the thread starts; with no work pending, run() would return at
        // once.
        wait();
        thread = std::thread([this] { ioc.run(); });
    }
    ~Impl() {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        ioc.stop();
        // Waits for a running callback to finish, so the watcher must not be destroyed from inside
        // its own callback.
        thread.join();
    }

    void wait() {
        signals.async_wait([this](const boost::system::error_code& ec, int number) {
            if (ec) return;
            on_signal(number);
            // One async_wait serves one signal, so it is armed again after each callback.
            wait();
        });
    }

    std::function<void(int)> on_signal;
    // Declared before signals, which is built on it and must be destroyed first.
    boost::asio::io_context ioc;
    boost::asio::signal_set signals{ioc, SIGINT, SIGTERM};
    std::thread thread;
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : impl_(std::make_unique<Impl>(std::move(on_signal))) {}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
SignalWatcher::~SignalWatcher() = default;

}  // namespace dz::web
