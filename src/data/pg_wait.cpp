#include "data/pg_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "common/fiber_loop.hpp"

namespace dz::data::detail {
namespace {

// Waits on a socket the fiber's loop already watches: the first of the
// socket's readiness and the deadline wins, and the other waits are cancelled
// (they end aborted and find the race over).
bool race_on_fiber(boost::asio::posix::stream_descriptor& watch, boost::asio::steady_timer& timer,
                   Ready ready, Clock::time_point deadline) {
    struct Race {
        bool over = false;
        bool timed_out = false;
    };
    const auto race = std::make_shared<Race>();
    using Wait = boost::asio::posix::descriptor_base::wait_type;
    fiber::suspend([&](fiber::Resume resume) {
        const auto socket_ready = [resume, race](const boost::system::error_code&) {
            if (race->over) return;
            race->over = true;
            resume();
        };
        if (ready != Ready::write) watch.async_wait(Wait::wait_read, socket_ready);
        if (ready != Ready::read) watch.async_wait(Wait::wait_write, socket_ready);
        if (deadline == Clock::time_point::max()) return;
        timer.expires_at(deadline);
        timer.async_wait([resume, race](const boost::system::error_code& error) {
            if (race->over || error) return;
            race->over = true;
            race->timed_out = true;
            resume();
        });
    });
    timer.cancel();
    watch.cancel();
    return !race->timed_out;
}

bool wait_on_fiber(int fd, Ready ready, Clock::time_point deadline) {
    // Registered with the loop for this one wait: libpq may close its socket
    // in a later call (a broken connection, the next address of a login), and
    // the number may then name another thread's new socket, which a
    // registration kept past that call would touch when taken out.
    boost::asio::posix::stream_descriptor watch(fiber::executor(), fd);
    boost::asio::steady_timer timer(fiber::executor());
    const bool ready_in_time = race_on_fiber(watch, timer, ready, deadline);
    (void)watch.release();  // out of the loop; the socket stays libpq's
    return ready_in_time;
}

bool wait_on_thread(int fd, Ready ready, Clock::time_point deadline) {
    short events = 0;
    if (ready != Ready::write) events |= POLLIN;
    if (ready != Ready::read) events |= POLLOUT;
    pollfd pfd{fd, events, 0};
    for (;;) {
        int timeout_ms = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            // Rounded up, so a wait that ends on time finds the deadline passed.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        const int n = ::poll(&pfd, 1, timeout_ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // libpq's next call says what is wrong
    }
}

}  // namespace

bool wait_socket(int fd, Ready ready, Clock::time_point deadline) {
    return fiber::active() ? wait_on_fiber(fd, ready, deadline)
                           : wait_on_thread(fd, ready, deadline);
}

namespace {

// Ready now, by a poll that does not wait.
bool ready_now(int fd, Ready ready) {
    short events = 0;
    if (ready != Ready::write) events |= POLLIN;
    if (ready != Ready::read) events |= POLLOUT;
    pollfd pfd{fd, events, 0};
    return ::poll(&pfd, 1, 0) != 0;  // an error too: libpq's next call says what it is
}

// The watches one event loop keeps of the store connections its fibers wait
// on, each a copy (dup) of libpq's socket: a copy libpq cannot close, so its
// number never comes to name another socket while the loop still watches it.
// A service of the loop's context, so the watches go before the loop does;
// used by the loop's own thread only. A watch whose connection has gone is
// closed when the loop next registers one.
class Watches final : public boost::asio::execution_context::service {
  public:
    using key_type = Watches;
    static inline boost::asio::execution_context::id id;

    explicit Watches(boost::asio::execution_context& context) : service(context) {}

    struct Watch {
        Watch(const fiber::Executor& executor, int own) : socket(executor, own), timer(executor) {}
        boost::asio::posix::stream_descriptor socket;
        boost::asio::steady_timer timer;
    };

    // The watch of token's connection on socket fd; null when no copy of the
    // socket could be made.
    Watch* find(const WatchToken& token, int fd) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->owner.owner_before(token) || token.owner_before(it->owner)) continue;
            if (it->source == fd) return it->watch.get();
            entries_.erase(it);  // libpq's socket is another one now
            break;
        }
        std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return nullptr;
        std::unique_ptr<Watch> watch;
        try {
            watch = std::make_unique<Watch>(fiber::executor(), own);
        } catch (...) {
            ::close(own);
            throw;
        }
        entries_.push_back(Entry{token, fd, std::move(watch)});
        return entries_.back().watch.get();
    }

  private:
    void shutdown() override { entries_.clear(); }

    struct Entry {
        std::weak_ptr<const void> owner;
        int source = -1;  // libpq's descriptor the watch copies
        std::unique_ptr<Watch> watch;
    };
    std::vector<Entry> entries_;
};

Watches& watches_of_this_loop() {
    // One loop per thread: the service is looked up once per loop.
    thread_local boost::asio::execution_context* context = nullptr;
    thread_local Watches* watches = nullptr;
    auto& current = boost::asio::query(fiber::executor(), boost::asio::execution::context);
    if (&current != context) {
        {
            // The loop's descriptor and timer services exist before this one,
            // so they are shut down after it and outlive the watches it closes.
            const boost::asio::posix::stream_descriptor descriptors(fiber::executor());
            const boost::asio::steady_timer timers(fiber::executor());
        }
        watches = &boost::asio::use_service<Watches>(current);
        context = &current;
    }
    return *watches;
}

}  // namespace

WatchToken new_watch_token() { return std::make_shared<char>(); }

bool wait_connection(const WatchToken& token, int fd, Ready ready, Clock::time_point deadline) {
    if (!fiber::active() || !token) return wait_socket(fd, ready, deadline);
    // The loop reports readiness that comes after a wait is armed; what came
    // before it (while no wait was armed) is seen here.
    if (ready_now(fd, ready)) return true;
    Watches::Watch* watch = watches_of_this_loop().find(token, fd);
    if (watch == nullptr) return wait_on_fiber(fd, ready, deadline);
    return race_on_fiber(watch->socket, watch->timer, ready, deadline);
}

}  // namespace dz::data::detail
