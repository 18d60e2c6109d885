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

// The waits of one lease of a store connection, all on the socket libpq holds
// for it: as wait_socket, but on a fiber the loop's watch is set up once for
// the lease rather than for every wait (a write makes several round trips).
// Used on one fiber (or thread) only; drop() it when the lease ends, before
// the connection is replaced or closed, and before its loop goes.
class LeaseWatch {
  public:
    LeaseWatch();
    ~LeaseWatch();
    LeaseWatch(const LeaseWatch&) = delete;
    LeaseWatch& operator=(const LeaseWatch&) = delete;

    [[nodiscard]] bool wait(int fd, Ready ready, Clock::time_point deadline);
    void drop() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t waits_ = 0;
};

}  // namespace dz::data::detail
