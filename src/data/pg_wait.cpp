#include "data/pg_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <memory>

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

struct LeaseWatch::Impl {
    Impl(const fiber::Executor& executor, int own) : watch(executor, own), timer(executor) {}
    boost::asio::posix::stream_descriptor watch;  // our own copy of the socket
    boost::asio::steady_timer timer;
    int source = -1;  // libpq's descriptor it copies
};

LeaseWatch::LeaseWatch() = default;
LeaseWatch::~LeaseWatch() = default;

bool LeaseWatch::wait(int fd, Ready ready, Clock::time_point deadline) {
    if (!fiber::active()) return wait_on_thread(fd, ready, deadline);
    if (impl_ && impl_->source != fd) drop();
    // A lease's first wait is registered for itself (most reads wait once);
    // from its second on, the loop watches a copy of the socket of our own
    // (dup), registered once for the rest of the lease: a copy libpq cannot
    // close, so its number never comes to name another socket while the loop
    // still watches it.
    if (!impl_ && ++waits_ >= 2) {
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
            try {
                impl_ = std::make_unique<Impl>(fiber::executor(), own);
            } catch (...) {
                ::close(own);
                throw;
            }
            impl_->source = fd;
        }
    }
    if (!impl_) return wait_on_fiber(fd, ready, deadline);
    return race_on_fiber(impl_->watch, impl_->timer, ready, deadline);
}

void LeaseWatch::drop() noexcept {
    // Closing the copy takes it out of the loop; the socket stays libpq's.
    impl_.reset();
}

}  // namespace dz::data::detail
