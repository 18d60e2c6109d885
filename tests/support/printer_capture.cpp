/*
 * Plays a network printer on the loopback address and records what clients send. A background
 * thread accepts connections in run(); serve() reads one to its end and queues it as a job, which
 * next_job() hands to the test. The mutex guards the job queue and the connection count. In stall
 * mode connections are accepted but never read. A byte in stop_pipe_ ends the thread, which the
 * destructor waits for.
 */
#include "support/printer_capture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace dz::test {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

int loopback_listener(int receive_buffer, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so accepted sockets start with it (and a small window).
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() then reports.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

PrinterCapture::PrinterCapture(Mode mode) : mode_(mode) {
    // The kernel raises 1 to the smallest buffer it allows, so a client that keeps writing to a
    // stalled printer soon gets stuck.
    listen_fd_ = loopback_listener(mode == Mode::stall ? 1 : 0, port_);
    if (::listen(listen_fd_, 8) != 0) fail("listen");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe2");
    thread_ = std::thread([this] { run(); });
}

PrinterCapture::~PrinterCapture() {
    const char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    // The thread must be gone before the sockets close; it also fills held_ without the lock.
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string PrinterCapture::port_text() const { return "TCP:127.0.0.1:" + std::to_string(port_); }

std::optional<CapturedJob> PrinterCapture::next_job(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Jobs finished before the call count too; taken_ moves past each one handed out, so none is
    // returned twice.
    if (!cv_.wait_for(lock, timeout, [this] { return jobs_.size() > taken_; })) return std::nullopt;
    return jobs_[taken_++];
}

std::size_t PrinterCapture::connections() const {
    const std::lock_guard lock(mutex_);
    return connections_;
}

std::uint16_t PrinterCapture::closed_port() {
    std::uint16_t port = 0;
    const int fd = loopback_listener(0, port);
    ::close(fd);  // bound but never listening, then released: nobody answers there
    return port;
}

void PrinterCapture::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            const std::lock_guard lock(mutex_);
            ++connections_;
        }
        if (mode_ == Mode::stall) {
            held_.push_back(fd);
            continue;
        }
        // Served on this same thread, so further clients wait in the listen queue until this one
        // ends.
        serve(fd);
    }
}

void PrinterCapture::serve(int fd) {
    CapturedJob job;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Data that has already arrived is still read before a stop is obeyed.
        if (fds[0].revents == 0 && fds[1].revents != 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            job.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero is an orderly close; a reset gives a negative n and sets this to false.
        job.closed_by_client = n == 0;
        break;
    }
    ::close(fd);
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

}  // namespace dz::test
