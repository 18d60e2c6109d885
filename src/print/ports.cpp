#include "print/ports.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/metrics.hpp"
#include "print/preview.hpp"
#include "print/printer_error.hpp"

namespace dz::print {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void throw_errno(int error) {
    throw PrinterError(std::system_category().message(error));
}

// A file descriptor with close() as its deleter.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the error close() gives (a file's last write).
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

int poll_ms(milliseconds timeout) {
    return static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 0, 1'000'000));
}

// Waits for `events`; false on time-out.
bool wait_for(int fd, short events, milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, poll_ms(timeout));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) throw_errno(errno);
    }
}

// Writes everything to a non-blocking descriptor. The time-out bounds each wait
// for progress, so a slow but working printer is not cut off while one that
// takes nothing more fails.
void write_all(int fd, std::string_view bytes, milliseconds timeout, bool is_socket,
               std::size_t* written = nullptr) {
    std::size_t done = 0;
    auto last_progress = Clock::now();
    while (done < bytes.size()) {
        const ssize_t n = is_socket
                              ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                              : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            if (written != nullptr) *written = done;
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
        const auto left =
            timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - last_progress);
        if (left <= milliseconds::zero()) throw_errno(ETIMEDOUT);
        // Some drivers (parallel ports) report ready and still refuse: wait a little.
        if (!wait_for(fd, POLLOUT, std::min(left, milliseconds(50))) &&
            Clock::now() - last_progress >= timeout) {
            throw_errno(ETIMEDOUT);
        }
    }
}

UniqueFd connect_tcp(const std::string& host, const std::string& service, milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        throw PrinterError(rc == EAI_SYSTEM ? std::system_category().message(errno)
                                            : std::string(::gai_strerror(rc)));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int last_error = EHOSTUNREACH;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             ai->ai_protocol));
        if (!fd) {
            last_error = errno;
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        if (errno != EINPROGRESS) {
            last_error = errno;
            continue;
        }
        if (!wait_for(fd.get(), POLLOUT, timeout)) {
            last_error = ETIMEDOUT;
            continue;
        }
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == 0) return fd;
        last_error = error;
    }
    throw_errno(last_error);
}

// Bytes the printer sent before we asked anything (an automatic status, a
// reply too late for an earlier job) are dropped, so no reply is misread.
void discard_input(int fd, bool is_socket) {
    if (!is_socket) ::tcflush(fd, TCIFLUSH);
    char sink[256];
    for (;;) {
        const ssize_t n =
            is_socket ? ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) : ::read(fd, sink, sizeof sink);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;  // nothing more now; an end or a fault is the job's to meet
    }
}

// The next status byte before the deadline, skipping bytes of any other shape.
std::optional<unsigned char> read_status(int fd, bool is_socket, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero() || !wait_for(fd, POLLIN, left)) return std::nullopt;
        unsigned char b = 0;
        const ssize_t n = is_socket ? ::recv(fd, &b, 1, 0) : ::read(fd, &b, 1);
        if (n == 1) {
            if (is_status_byte(b)) return b;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return std::nullopt;  // closed or failed: the job's own write tells
    }
}

// Asks each status question once the previous one is answered, so a reply
// can only belong to the question before it, all within the budget; a
// printer that stays silent is asked one question only. Throws the cause when
// the printer cannot print; true when it answered at all.
std::vector<unsigned char> status_replies(int fd, bool is_socket, milliseconds budget,
                                          milliseconds timeout) {
    const auto deadline = Clock::now() + budget;
    discard_input(fd, is_socket);
    std::vector<unsigned char> replies;
    for (const unsigned char n : kStatusQuestions) {
        write_all(fd, status_request(n), timeout, is_socket);
        const auto reply = read_status(fd, is_socket, deadline);
        if (!reply) break;
        replies.push_back(*reply);
    }
    return replies;
}

bool check_status(int fd, bool is_socket, milliseconds budget, milliseconds timeout) {
    if (budget <= milliseconds::zero()) return false;
    const std::vector<unsigned char> replies = status_replies(fd, is_socket, budget, timeout);
    if (const auto refusal = status_refusal(replies)) throw PrinterError(std::string(*refusal));
    // A reply still on its way now comes after the job, where only the
    // process-ID response is looked for.
    discard_input(fd, is_socket);
    return !replies.empty();
}

// On a serial line, once the job is out: reads until the process-ID response
// comes or the time passes; every other byte is dropped.
Delivery await_process_id(int fd, ProcessIdWatch& watch, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero() || !wait_for(fd, POLLIN, left)) return Delivery::sent;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (watch.feed({buffer, static_cast<std::size_t>(n)})) return Delivery::confirmed;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return Delivery::sent;
    }
}

// After our last byte: shut our side and read until the printer closes (or the
// time-out passes), so closing cannot reset the connection before the printer
// has taken the whole job. A process-ID response on the way ends the wait:
// the printer has printed everything.
Delivery finish_tcp(int fd, milliseconds timeout, ProcessIdWatch* watch) {
    if (::shutdown(fd, SHUT_WR) != 0) throw_errno(errno);
    const auto deadline = Clock::now() + timeout;
    char sink[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero() || !wait_for(fd, POLLIN, left)) {
            // A printer that never closed is fine once it has taken every byte;
            // bytes still queued here mean it stopped reading: not printed.
            int unsent = 0;
            if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) throw_errno(ETIMEDOUT);
            return Delivery::sent;
        }
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n > 0 && watch != nullptr && watch->feed({sink, static_cast<std::size_t>(n)})) {
            return Delivery::confirmed;
        }
        if (n == 0) return Delivery::sent;
        if (n < 0 && errno != EINTR && errno != EAGAIN) throw_errno(errno);
    }
}

// The job as it goes out: with the process-ID request at its end when the
// printer is to be asked for it.
std::string_view with_process_id(std::string_view bytes, const std::optional<std::string>& id,
                                 std::string& storage) {
    if (!id) return bytes;
    storage.reserve(bytes.size() + 11);
    storage.assign(bytes);
    storage += process_id_request(*id);
    return storage;
}

// Runs the part of a job that hands its bytes over: a failure once some have
// left (`written` non-zero) says so, since the printer may have printed them.
template <class Send>
Delivery after_bytes_left(const std::size_t& written, Send send) {
    try {
        return send();
    } catch (const PrinterError& e) {
        if (written == 0 || e.bytes_left()) throw;
        throw PrinterError(e.what(), true);
    }
}

void configure_serial(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) throw_errno(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (::cfsetispeed(&tio, B9600) != 0 || ::cfsetospeed(&tio, B9600) != 0) throw_errno(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw_errno(errno);
}

// Waits until the terminal has sent its output queue, as long as it keeps
// moving; closing a serial port with a full queue would otherwise block.
void drain_serial(int fd, milliseconds timeout) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return;  // not every terminal tells
    auto last_progress = Clock::now();
    while (queued > 0) {
        ::usleep(10'000);
        int now = 0;
        if (::ioctl(fd, TIOCOUTQ, &now) != 0) return;
        if (now < queued) last_progress = Clock::now();
        queued = now;
        if (queued > 0 && Clock::now() - last_progress >= timeout) {
            ::tcflush(fd, TCOFLUSH);
            throw_errno(ETIMEDOUT);
        }
    }
}

bool starts_with_digits_only(std::string_view text, int& number) {
    if (!text.empty() && text.back() == ':') text.remove_suffix(1);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return ec == std::errc() && end == text.data() + text.size() && number >= 1;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

PortSpec tcp_port(std::string_view address) {
    PortSpec spec{PortKind::tcp, {}, {}, "9100"};
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) throw PrinterError::unusable(kPortaNaoDefinida);
        spec.host = address.substr(1, close - 1);
        const std::string_view rest = address.substr(close + 1);
        if (rest.starts_with(':') && rest.size() > 1) spec.service = rest.substr(1);
    } else if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        spec.host = address.substr(0, colon);
        if (colon + 1 < address.size()) spec.service = address.substr(colon + 1);
    } else {
        spec.host = address;
    }
    if (spec.host.empty()) throw PrinterError::unusable(kPortaNaoDefinida);
    return spec;
}

}  // namespace

PortSpec parse_port(std::string_view text, milliseconds timeout, PrinterLookup lookup) {
    const std::string up = upper(text);
    int number = 0;
    if (text == "*") return {PortKind::cups, {}, {}, {}};
    if (up.starts_with("NULL")) return {};
    if (up.starts_with("TCP:")) return tcp_port(text.substr(4));
    if (up.starts_with("RAW:")) return {PortKind::cups, std::string(text.substr(4)), {}, {}};
    if (up.starts_with("PREVIEW:") && text.size() > 8) {
        return {PortKind::preview, std::string(text.substr(8)), {}, {}};
    }
    if (up.starts_with("FILE:") && text.size() > 5) {
        return {PortKind::file, std::string(text.substr(5)), {}, {}};
    }
    if (up.ends_with(".TXT")) return {PortKind::file, std::string(text), {}, {}};
    // Only "COMn"/"LPTn" name devices, so a queue called "COMANDA" stays a queue.
    std::string_view serial = up;
    if (serial.starts_with(R"(\\.\)")) serial.remove_prefix(4);
    if (serial.starts_with("COM") && starts_with_digits_only(serial.substr(3), number)) {
        return {PortKind::device, "/dev/ttyS" + std::to_string(number - 1), {}, {}};
    }
    if (up.starts_with("LPT") && starts_with_digits_only(std::string_view(up).substr(3), number)) {
        return {PortKind::device, "/dev/lp" + std::to_string(number - 1), {}, {}};
    }
    if (text.starts_with("/dev/")) return {PortKind::device, std::string(text), {}, {}};
    const bool unsupported = up.starts_with("BTH:") || up.starts_with("USB") ||
                             up.starts_with("DLL") || up.starts_with(R"(\\?\USB)");
    // Asking the print server blocks: a request's fiber waits for it suspended.
    if (!text.empty() && !unsupported && lookup != nullptr &&
        blocking::run([&] { return lookup(text, timeout); })) {
        return {PortKind::cups, std::string(text), {}, {}};
    }
    throw PrinterError::unusable(kPortaNaoDefinida);
}

namespace {

Delivery send_to_port(const PortSpec& port, std::string_view bytes, Family family,
                      milliseconds timeout, const Handshake& handshake) {
    switch (port.kind) {
        case PortKind::none:
            break;
        case PortKind::tcp:
            return detail::send_tcp(port.host, port.service, bytes, timeout, handshake);
        case PortKind::file:
            detail::send_file(port.target, bytes, true);
            break;
        case PortKind::preview:
            detail::send_file(port.target, render_html(decode_job(bytes, family)), false);
            break;
        case PortKind::device:
            return detail::send_device(port.target, bytes, timeout, handshake);
        case PortKind::cups:
            detail::send_cups(port.target, bytes, timeout);
            break;
    }
    return Delivery::sent;
}

}  // namespace

Delivery send_job(const PortSpec& port, std::string_view bytes, Family family, milliseconds timeout,
                  const Handshake& handshake) {
    static_assert(static_cast<std::size_t>(PortKind::cups) + 1 == metrics::kPortKinds);
    auto& jobs = metrics::print().jobs[static_cast<std::size_t>(port.kind)];
    Delivery delivery = Delivery::sent;
    try {
        // A port blocks (a printer slow to take its job, a CUPS queue): a
        // request's fiber waits for it suspended, its thread free meanwhile.
        if (port.kind != PortKind::none) {
            delivery = blocking::run(
                [&] { return send_to_port(port, bytes, family, timeout, handshake); });
        }
    } catch (...) {
        metrics::add(jobs[1]);
        throw;
    }
    metrics::add(jobs[0]);
    return delivery;
}

namespace {

StatusNow ask_status_here(const PortSpec& port, milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    const auto left = [&] {
        return std::max(milliseconds(1),
                        std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    };
    try {
        UniqueFd fd;
        bool is_socket = true;
        if (port.kind == PortKind::tcp) {
            fd = connect_tcp(port.host, port.service, budget);
        } else if (port.kind == PortKind::device) {
            fd.reset(::open(port.target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!fd) throw_errno(errno);
            // Only a serial line answers.
            if (::isatty(fd.get()) != 1) return {};
            configure_serial(fd.get());
            is_socket = false;
        } else {
            return {};
        }
        const std::vector<unsigned char> replies =
            status_replies(fd.get(), is_socket, left(), left());
        if (replies.empty()) return {StatusNow::State::silent, {}};
        if (const auto refusal = status_refusal(replies))
            return {StatusNow::State::refuses, std::string(*refusal)};
        return {StatusNow::State::ready, {}};
    } catch (const PrinterError& e) {
        return {StatusNow::State::unreachable, e.what()};
    }
}

}  // namespace

StatusNow ask_status(const PortSpec& port, milliseconds budget) {
    return blocking::run([&] { return ask_status_here(port, budget); });
}

namespace detail {

Delivery send_tcp(const std::string& host, const std::string& service, std::string_view bytes,
                  milliseconds timeout, const Handshake& handshake) {
    UniqueFd fd = connect_tcp(host, service, timeout);
    std::optional<std::string> id;
    if (check_status(fd.get(), true, handshake.status_budget, timeout) && handshake.process_id) {
        id = next_process_id();
    }
    std::string storage;
    std::size_t written = 0;
    return after_bytes_left(written, [&] {
        write_all(fd.get(), with_process_id(bytes, id, storage), timeout, true, &written);
        std::optional<ProcessIdWatch> watch;
        if (id) watch.emplace(*id);
        const Delivery delivery = finish_tcp(fd.get(), timeout, watch ? &*watch : nullptr);
        if (const int error = fd.close(); error != 0) throw_errno(error);
        return delivery;
    });
}

void send_file(const std::string& path, std::string_view bytes, bool append) {
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), mode, 0644));
    if (!fd) throw_errno(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(errno);
        done += static_cast<std::size_t>(n);
    }
    if (const int error = fd.close(); error != 0) throw_errno(error);
}

Delivery send_device(const std::string& path, std::string_view bytes, milliseconds timeout,
                     const Handshake& handshake) {
    constexpr int kFlags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | kFlags));
    if (!fd) throw_errno(errno);
    const bool terminal = ::isatty(fd.get()) == 1;
    // Only a serial line answers; a device that cannot be read is not asked.
    bool ask = terminal && handshake.status_budget > milliseconds::zero();
    if (ask) {
        if (UniqueFd both(::open(path.c_str(), O_RDWR | kFlags)); both) {
            fd = std::move(both);
        } else {
            ask = false;
        }
    }
    if (terminal) configure_serial(fd.get());
    std::optional<std::string> id;
    if (ask && check_status(fd.get(), false, handshake.status_budget, timeout) &&
        handshake.process_id) {
        id = next_process_id();
    }
    std::string storage;
    std::size_t written = 0;
    return after_bytes_left(written, [&] {
        write_all(fd.get(), with_process_id(bytes, id, storage), timeout, false, &written);
        if (terminal) drain_serial(fd.get(), timeout);
        Delivery delivery = Delivery::sent;
        if (id) {
            ProcessIdWatch watch(*id);
            delivery = await_process_id(fd.get(), watch, timeout);
        }
        if (const int error = fd.close(); error != 0) throw_errno(error);
        return delivery;
    });
}

}  // namespace detail

}  // namespace dz::print
