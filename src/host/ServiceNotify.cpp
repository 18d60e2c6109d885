/*
 * Reports the server's state to systemd through sd_notify. The constructor looks for
 * NOTIFY_SOCKET; when it is unset or empty, no thread starts and later calls send nothing.
 * Otherwise a background thread sends a STATUS line at a fixed interval, with a watchdog ping when
 * one is due, while started, stopped and stopping send theirs from the calling thread. The server
 * must outlive this object, because the thread reads it through a reference until the destructor
 * has joined it.
 */
#include "host/ServiceNotify.hpp"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "common/metrics.hpp"

namespace dz::host {

namespace {

// Without a watchdog the status still follows the requests served.
constexpr std::chrono::microseconds kStatusInterval = std::chrono::seconds(10);

}  // namespace

ServiceNotifier::ServiceNotifier(web::HttpServer& server) : server_(server) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    if (!active_) return;
    std::uint64_t usec = 0;
    const bool watchdog = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    // Half the watchdog period leaves room for a late ping: a period of 30 s gives usec = 30000000
    // and an interval of 15 s.
    const auto interval = watchdog ? std::chrono::microseconds(usec / 2) : kStatusInterval;
    thread_ = std::thread([this, interval, watchdog] { loop(interval, watchdog); });
}

ServiceNotifier::~ServiceNotifier() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string ServiceNotifier::status_text(const web::HttpServer& server) {
    std::string text;
    if (server.listening()) {
        text = "Listening on port " + std::to_string(server.bound_port());
        if (server.bound_tls_port() != 0)
            text += " (HTTPS " + std::to_string(server.bound_tls_port()) + ")";
    } else {
        text = "Not listening";
    }
    return text + "; " + std::to_string(metrics::requests_served()) + " requests served";
}

void ServiceNotifier::notify(const std::string& text) const {
    if (active_) sd_notify(0, text.c_str());
}

void ServiceNotifier::started() {
    if (!active_) return;
    std::string text = "STATUS=" + status_text(server_);
    if (!ready_sent_) text = "READY=1\n" + text;
    ready_sent_ = true;
    notify(text);
}

void ServiceNotifier::stopped() { notify("STATUS=" + status_text(server_)); }

void ServiceNotifier::stopping() { notify("STOPPING=1\nSTATUS=Shutting down"); }

void ServiceNotifier::loop(std::chrono::microseconds interval, bool watchdog) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_for(lock, interval, [this] { return ending_; })) return;
        // Released while the message is built and sent, so the destructor can set ending_
        // meanwhile; wait_for tests the flag before it sleeps, so that wake-up is not lost.
        lock.unlock();
        std::string text = "STATUS=" + status_text(server_);
        // A ping only when the I/O threads ran a task within the interval.
        if (watchdog &&
            server_.responsive(std::chrono::duration_cast<std::chrono::milliseconds>(interval)))
            text = "WATCHDOG=1\n" + text;
        notify(text);
        lock.lock();
    }
}

}  // namespace dz::host
