/*
 * Plays a network printer on a loopback port and records what clients send. A background thread
 * accepts connections and serves them one at a time; each has a PrinterConversation that answers
 * status and process id requests and keeps the bytes. When a served connection ends, its job is
 * queued under mutex_ and next_job hands it to the test. The mode decides whether connections are
 * served, held unread, reset midway or refused, and become switches it at run time. A pipe wakes
 * the thread when it has to stop.
 */
#include "support/printer_capture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace dz::test {
namespace {

// Reads errno, so it must be called straight after the failed call.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// Only binds; the caller decides whether to listen. port goes in as the wish and comes back as the
// port really bound, which matters when it was 0.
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
    addr.sin_port = htons(port);  // 0: any free port
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The length is given because the bytes include a zero, where a plain C string would end. A whole
// request is these 7 bytes and a 4-byte id, 11 in all.
constexpr std::string_view kProcessIdPrefix("\x1d\x28\x48\x06\x00\x30\x30", 7);
constexpr std::size_t kProcessIdRequestSize = kProcessIdPrefix.size() + 4;

// The bytes of the DLE EOT requests at the start of what came.
std::size_t leading_status_requests(std::string_view bytes) {
    // Counts whole requests of three bytes: 10 04 01 10 04 02 followed by other data gives 6.
    std::size_t at = 0;
    while (at + 3 <= bytes.size() && bytes[at] == '\x10' && bytes[at + 1] == '\x04') at += 3;
    return at;
}

}  // namespace

// scanned_ marks the first byte not yet dealt with, while received_ keeps everything for job. A
// request may be split over several reads: it then stays unscanned and the next call takes it up.
// If 10 04 comes first and 01 later, the first call replies nothing and the second answers the
// whole request.
std::string PrinterConversation::take(std::string_view bytes) {
    received_.append(bytes);
    std::string reply;
    while (scanned_ < received_.size()) {
        const std::string_view rest = std::string_view(received_).substr(scanned_);
        if (rest[0] == '\x10') {
            if (rest.size() < 3) break;  // wait for the rest of a request
            if (rest[1] == '\x04') {
                const auto n = static_cast<unsigned char>(rest[2]);
                // The third byte picks one of four answers, 1 to 4 for index 0 to 3. Other values,
                // or no status set, are passed over without a reply.
                if (answers_.status && n >= 1 && n <= 4) {
                    reply += static_cast<char>((*answers_.status)[n - 1]);
                }
                scanned_ += 3;
                continue;
            }
        } else if (rest[0] == '\x1d') {
            const std::size_t have = std::min(rest.size(), kProcessIdPrefix.size());
            // Compares as many bytes as have come, so a beginning that still fits waits for more
            // and one that does not is stepped over as ordinary data.
            if (rest.substr(0, have) == kProcessIdPrefix.substr(0, have)) {
                if (rest.size() < kProcessIdRequestSize) break;
                // Kept even when no answer is configured, so the job still shows the id that was
                // sent.
                process_id_ = rest.substr(kProcessIdPrefix.size(), 4);
                if (answers_.process_id) {
                    reply += {'\x37', '\x22'};
                    reply += process_id_;
                    reply += '\0';
                }
                scanned_ += kProcessIdRequestSize;
                continue;
            }
        }
        ++scanned_;
    }
    return reply;
}

bool PrinterConversation::ticket_started() const {
    return received_.size() > leading_status_requests(received_);
}

// Only requests before the first other byte are split off; later ones stay within the ticket
// bytes.
CapturedJob PrinterConversation::job(bool closed_by_client) const {
    const std::size_t requests = leading_status_requests(received_);
    return {received_.substr(0, requests), received_.substr(requests), process_id_,
            closed_by_client};
}

PrinterCapture::PrinterCapture(Mode mode, PrinterAnswers answers) : mode_(mode), answers_(answers) {
    // A stalled printer asks for the smallest receive buffer, which the kernel raises to its own
    // minimum, so a client that keeps writing soon blocks.
    listen_fd_ = loopback_listener(mode == Mode::stall ? 1 : 0, port_);
    if (mode == Mode::refuse) return;  // a bound port without a listener answers SYN with RST
    start_listening();
}

void PrinterCapture::start_listening() {
    if (::listen(listen_fd_, 8) != 0) fail("listen");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe2");
    thread_ = std::thread([this] { run(); });
}

void PrinterCapture::become(Mode mode, PrinterAnswers answers) {
    {
        // serve copies the answers when a connection begins, so one already under way keeps the
        // old ones. They are set before listening starts, so the first new client gets the new
        // ones.
        const std::lock_guard lock(mutex_);
        answers_ = answers;
    }
    const Mode was = mode_.exchange(mode);
    if (mode == Mode::refuse) {
        if (was != Mode::refuse) stop_listening();
    } else if (was == Mode::refuse) {
        start_listening();
    }
}

// Switched off: the connection being served is dropped, and the port stays
// bound without a listener, so it refuses until the printer is switched on.
void PrinterCapture::stop_listening() {
    // The thread polls listen_fd_, so it must have ended before that is closed.
    stop_thread();
    ::close(listen_fd_);
    listen_fd_ = loopback_listener(0, port_);
}

void PrinterCapture::stop_thread() {
    if (thread_.joinable()) {
        // Nobody reads this byte, so the pipe stays readable: it ends serve first and then run,
        // which polls the same pipe.
        const char stop = 1;
        (void)!::write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    // Setting -1 makes a second call harmless, as when the destructor follows a switch to refuse.
    for (int& fd : stop_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

PrinterCapture::~PrinterCapture() {
    stop_thread();
    // The thread has been joined, so held_ needs no lock.
    for (const int fd : held_) ::close(fd);
    ::close(listen_fd_);
}

std::string PrinterCapture::port_text() const { return "TCP:127.0.0.1:" + std::to_string(port_); }

// Jobs stay in jobs_ and taken_ moves on, so each call gives the next one in order of completion,
// at once if it is already there. Stalled connections never become jobs.
std::optional<CapturedJob> PrinterCapture::next_job(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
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
        serve(fd);
    }
}

void PrinterCapture::serve(int fd) {
    PrinterConversation conversation = [this] {
        const std::lock_guard lock(mutex_);
        return PrinterConversation(answers_);
    }();
    bool closed_by_client = false;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Data still waiting goes before the stop signal, so bytes that have already arrived are
        // read first.
        if (fds[0].revents == 0 && fds[1].revents != 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            const std::string reply = conversation.take({buffer, static_cast<std::size_t>(n)});
            // Tested before the reply is sent, so the read that starts the ticket gets no answer.
            if (mode_ == Mode::close_mid_job && conversation.ticket_started()) {
                // Gone with the job half taken, nothing printed: a reset, not an orderly end.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            if (!reply.empty()) (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only an orderly close by the client reads as 0; a receive error or a stop leaves this
        // false.
        closed_by_client = n == 0;
        break;
    }
    ::close(fd);
    {
        // The job is added after the close, so a test that receives it knows this end of the
        // connection is gone.
        const std::lock_guard lock(mutex_);
        jobs_.push_back(conversation.job(closed_by_client));
    }
    cv_.notify_all();
}

}  // namespace dz::test
