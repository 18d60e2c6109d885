#include "support/event_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace dz::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

EventStream::EventStream(std::uint16_t port, std::string_view last_event_id,
                         const HeaderList& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    std::string request =
        "GET /api/eventos HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!last_event_id.empty())
        request.append("Last-Event-ID: ").append(last_event_id).append("\r\n");
    for (const auto& [name, value] : headers)
        request.append(name).append(": ").append(value).append("\r\n");
    request.append("\r\n");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send the stream's request");
    // The head, read byte by byte off the socket until its blank line.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (head_.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, remaining_ms(until)) <= 0 || ::recv(fd_, &c, 1, 0) != 1)
            throw std::runtime_error("no answer's head: " + head_);
        head_.push_back(c);
    }
    if (head_.size() > 12) status_ = std::stoi(head_.substr(9, 3));
    // An answer that is not a stream: its body is left unread.
    if (head_.find("chunked") == std::string::npos) ended_ = true;
}

EventStream::~EventStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool EventStream::fill(Clock::time_point until) {
    for (;;) {
        // Whole chunks out of raw_ into text_.
        const auto size_end = raw_.find("\r\n");
        if (size_end != std::string::npos) {
            const std::size_t size = std::stoul(raw_.substr(0, size_end), nullptr, 16);
            if (size == 0) {
                ended_ = true;
                return false;
            }
            if (raw_.size() >= size_end + 2 + size + 2) {
                text_.append(raw_, size_end + 2, size);
                raw_.erase(0, size_end + 2 + size + 2);
                return true;
            }
        }
        if (ended_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(until)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        raw_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> EventStream::line(Clock::time_point until) {
    for (;;) {
        const auto end = text_.find('\n');
        if (end != std::string::npos) {
            std::string out = text_.substr(0, end);
            text_.erase(0, end + 1);
            return out;
        }
        if (!fill(until)) return std::nullopt;
    }
}

std::optional<StreamEvent> EventStream::next(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    StreamEvent event;
    bool has_data = false;
    while (auto l = line(until)) {
        if (l->empty()) {
            if (has_data) {
                event.id = id_;
                if (event.kind.empty()) event.kind = "message";
                return event;
            }
            event = {};
            continue;
        }
        if ((*l)[0] == ':') {
            ++comments_;
            continue;
        }
        const auto colon = l->find(':');
        const std::string field = l->substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : l->substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "id") id_ = value;
        if (field == "event") event.kind = value;
        if (field == "data") {
            if (has_data) event.data.push_back('\n');
            event.data += value;
            has_data = true;
        }
    }
    return std::nullopt;
}

std::optional<StreamEvent> EventStream::next_of(std::string_view kind,
                                                std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!e) return std::nullopt;
        if (e->kind == kind) return e;
    }
    return std::nullopt;
}

std::unique_ptr<EventStream> listening_stream(std::uint16_t port, std::string_view last_event_id,
                                              bool local_too) {
    auto stream = std::make_unique<EventStream>(port, last_event_id);
    EXPECT_EQ(stream->status(), 200) << stream->head();
    EXPECT_NE(stream->head().find("text/event-stream"), std::string::npos) << stream->head();
    // Each listener's marker names its part of the id once it listens.
    const auto deaf = [&] {
        const std::string& id = stream->id();
        const auto dot = id.find('.');
        return dot == std::string::npos || id.starts_with("-") ||
               (local_too && id.substr(dot + 1) == "-");
    };
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (deaf() && Clock::now() < until && !stream->ended())
        (void)stream->next(std::chrono::milliseconds(100));
    EXPECT_FALSE(deaf()) << "the instance does not listen yet: id " << stream->id();
    return stream;
}

}  // namespace dz::test
