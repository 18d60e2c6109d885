#pragma once
// Waiting on the store's socket, bounded by a deadline. libpq is driven without
// blocking (the login by PQconnectPoll, every round trip by PQflush and
// PQconsumeInput), and between its calls the caller waits here: on a fiber the
// thread's event loop watches the socket and a timer, and serves its other
// connections meanwhile; on any other thread, poll with the time that is left.

#include <chrono>
#include <cstddef>
#include <memory>

namespace dz::data::detail {

using Clock = std::chrono::steady_clock;

enum class Ready {
    read,
    write,
    either,  // a send that libpq may have to interrupt to read the store's messages
};

// Waits until fd is ready as asked (an error on the socket counts as ready:
// libpq reports it on its next call). Returns false when the deadline came first.
// The socket stays libpq's: it is watched for this one wait and never closed.
[[nodiscard]] bool wait_socket(int fd, Ready ready, Clock::time_point deadline);

// What a store connection holds for the watches of its socket: each event
// loop that waits on the connection keeps one watch of it (a copy of the
// socket, registered with the loop once) for as long as the token lives.
using WatchToken = std::shared_ptr<const void>;
[[nodiscard]] WatchToken new_watch_token();

// As wait_socket, for the socket libpq holds for the connection of `token`:
// on a fiber, on the watch its loop keeps for that connection, so a wait
// costs the loop no registration.
[[nodiscard]] bool wait_connection(const WatchToken& token, int fd, Ready ready,
                                   Clock::time_point deadline);

}  // namespace dz::data::detail
