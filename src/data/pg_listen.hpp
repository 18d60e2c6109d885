#pragma once
// A connection that listens: LISTEN on one channel of a definition's
// database, on a thread of its own, handing every notification's payload to
// a callback in the order the database delivers them (the order in which the
// notifying transactions committed). It also sends the owner's own
// notifications on that channel, as soon as it is woken, all that are
// waiting in one round trip. A lost connection is reported, then opened again
// (after 1 s, doubling up to 10 s); notifications sent while it was away are
// lost, which the owner learns from lost().

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct pg_conn;

namespace dz::data {

class Listener {
  public:
    struct Callbacks {
        // Listening (again): LISTEN has been answered. What it returns, when
        // not empty, is sent on the channel at once from this connection (a
        // marker that every listener, this one too, then receives in order).
        std::function<std::string()> listening;
        std::function<void(std::string_view payload)> notified;
        // The connection failed or could not be opened: why, no secret in it.
        std::function<void(const std::string& cause)> lost;
        // The payloads to send now (after wake(), and once listening); those
        // it hands over are sent, or lost with the connection.
        std::function<std::vector<std::string>()> outgoing;
    };

    // Starts listening at once, on the definition (registered already).
    Listener(std::string definition, std::string channel, Callbacks callbacks);
    ~Listener();  // stops: within a second, whatever the database does
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // From any thread: there is something to send (Callbacks::outgoing).
    void wake() noexcept;

  private:
    void run();
    // One connection's life: true when it ended because stop was asked.
    bool listen_once();
    void wait_for(std::chrono::milliseconds pause);
    // Sends what outgoing() hands over; false when the connection failed.
    bool send_outgoing(pg_conn* pg);

    std::string definition_;
    std::string channel_;
    Callbacks callbacks_;
    std::atomic<bool> stop_{false};
    int wake_fd_ = -1;  // an eventfd: the destructor's word to the thread
    std::thread thread_;
};

}  // namespace dz::data
