#pragma once
// The store's own clock. libpq waits for ever on a store that keeps its socket
// open but never answers (a stopped backend, a silent network): neither
// statement_timeout (enforced by the backend itself) nor TCP keep-alives help
// then. A DeadlineGuard arms one wait on a connection; when its deadline passes
// the watchdog thread shuts the socket down, which wakes libpq with an error at
// once, and asks the postmaster to cancel the statement (PQcancel) so the
// backend lets go of its locks as soon as it runs again.

#include <chrono>
#include <memory>

struct pg_conn;
struct pg_cancel;

namespace dz::data::detail {

using Clock = std::chrono::steady_clock;

class DeadlineGuard {
  public:
    // Arms the watchdog for conn until deadline. cancel may be null (no PQcancel then).
    DeadlineGuard(pg_conn* conn, std::shared_ptr<pg_cancel> cancel, Clock::time_point deadline);
    ~DeadlineGuard();  // disarms; after it the watchdog never touches conn
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

    // Whether the deadline passed and the connection was cut.
    [[nodiscard]] bool fired() const noexcept;

    struct Entry;

  private:
    std::unique_ptr<Entry> entry_;
};

}  // namespace dz::data::detail
