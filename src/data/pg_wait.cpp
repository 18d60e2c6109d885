#include "data/pg_wait.hpp"

#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <memory>

#include "common/fiber_loop.hpp"

namespace dz::data::detail {
namespace {

bool wait_on_fiber(int fd, Ready ready, Clock::time_point deadline) {
    // Registered with the loop for this one wait: libpq may close its socket
    // in a later call (a broken connection, the next address of a login), and
    // the number may then name another thread's new socket, which a
    // registration kept past that call would touch when taken out.
    boost::asio::posix::stream_descriptor watch(fiber::executor(), fd);
    boost::asio::steady_timer timer(fiber::executor());
    timer.expires_at(deadline);
    // The first of the waits to end wins; the others end aborted when the
    // socket leaves the loop and the timer goes, and find the race over.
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
        timer.async_wait([resume, race](const boost::system::error_code& error) {
            if (race->over || error) return;
            race->over = true;
            race->timed_out = true;
            resume();
        });
    });
    timer.cancel();
    (void)watch.release();  // out of the loop; the socket stays libpq's
    return !race->timed_out;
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

}  // namespace dz::data::detail
