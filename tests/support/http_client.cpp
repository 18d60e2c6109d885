/*
 * Speaks HTTP/1.1 over one blocking TCP socket, opened in the constructor and closed in the
 * destructor. A request is built as one text, written by send_raw and answered through
 * read_response, which takes bytes from buffer_ and waits on the socket when it needs more. Bytes
 * past the end of one answer stay in buffer_ for the next read, so answers come out in the order
 * they arrived. peer_closed feeds the same buffer while it waits for the end of the stream.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace dz::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a plain char above
        // 0x7F can give, hence the casts.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

}  // namespace

// An absent header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) return value;
    }
    return {};
}

bool HttpResponse::has_header(std::string_view name) const {
    for (const auto& field : headers) {
        if (iequal(field.first, name)) return true;
    }
    return false;
}

// Keeps the order of arrival, for headers that may be repeated, such as Set-Cookie.
std::vector<std::string> HttpResponse::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) out.push_back(value);
    }
    return out;
}

HttpClient::HttpClient(std::uint16_t port, const std::string& host,
                       const std::string& local_address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // No address family is asked for, and only the first address found is tried.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("cannot resolve " + host);
    }
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd_ >= 0 ? 0 : -1;
    if (rc == 0 && !local_address.empty()) {
        addrinfo local_hints{};
        // The local address must be of the socket's own family to be bound to it. No service is
        // given, so its port is 0 and the kernel picks a free one.
        local_hints.ai_family = found->ai_family;
        local_hints.ai_socktype = SOCK_STREAM;
        local_hints.ai_flags = AI_NUMERICHOST;
        addrinfo* local = nullptr;
        rc = getaddrinfo(local_address.c_str(), nullptr, &local_hints, &local) == 0 ? 0 : -1;
        if (rc == 0) {
            rc = ::bind(fd_, local->ai_addr, local->ai_addrlen);
            freeaddrinfo(local);
        }
    }
    if (rc == 0) rc = ::connect(fd_, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (rc != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot connect to " + host + ":" + service);
    }
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the view is cut by what was taken and the loop
        // goes on. MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the
        // test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

HttpClient::Received HttpClient::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A failed poll counts as nothing, the same as a wait that ran out.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Received::nothing;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return Received::end;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Received::bytes;
}

bool HttpClient::fill(std::chrono::milliseconds timeout) {
    return receive(timeout) == Received::bytes;
}

std::optional<HttpResponse> HttpClient::read_response(std::chrono::milliseconds timeout,
                                                      bool to_head) {
    // The timeout limits each single wait for bytes, not the whole answer, so a slow peer may take
    // longer in all.
    for (;;) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(timeout)) return std::nullopt;
        }
        HttpResponse response;
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        // "HTTP/1.1 200 OK"
        const auto first = status_line.find(' ');
        const auto second = status_line.find(' ', first + 1);
        // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so three characters from 9 give "200".
        // Without a reason, second is npos and substr stops at the end of the line. A status that
        // is no number makes std::stoi throw.
        response.status = std::stoi(status_line.substr(first + 1, second - first - 1));
        if (second != std::string::npos) response.reason = status_line.substr(second + 1);
        // The head was cut before its blank line, so its last header has no line end: line_end
        // becomes npos and the loop stops after that line.
        while (line_end != std::string::npos) {
            const auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace_back(line.substr(0, colon), value);
        }
        if (response.status == 100) continue;  // interim answer: the real one follows
        const std::string length = response.header("Content-Length");
        if (to_head || response.status == 204 || response.status == 304) {
            // An answer to HEAD has no body, whatever its Content-Length says;
            // nor has a 204 or a 304, which may come without one.
        } else if (!length.empty()) {
            const std::size_t size = std::stoul(length);
            while (buffer_.size() < size) {
                if (!fill(timeout)) return std::nullopt;
            }
            response.body = buffer_.substr(0, size);
            // Only the body is removed; anything behind it belongs to the next answer.
            buffer_.erase(0, size);
        } else {
            // Without a length the body is whatever arrives until the peer closes or one wait
            // passes in silence, so a connection kept open costs a full timeout here.
            while (fill(timeout)) {
            }
            response.body = std::move(buffer_);
            buffer_.clear();
        }
        return response;
    }
}

bool HttpClient::peer_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // One deadline covers all the reads, so a peer that keeps sending does not restart the
        // wait. A zero timeout gives false without looking at the socket.
        if (left.count() <= 0) return false;
        switch (receive(left)) {
            case Received::nothing:
                return false;
            case Received::end:
                return true;
            case Received::bytes:
                break;
        }
    }
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body) {
    std::string text =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        if (iequal(name, "Content-Length") || iequal(name, "Transfer-Encoding")) has_length = true;
    }
    // A POST without a body still sends "Content-Length: 0". A caller who passes either framing
    // header has it sent as given, with no length added.
    if (!has_length && (!body.empty() || method == "POST"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    send_raw(text);
    // An answer to HEAD may state a length; without this flag the read would wait for a body that
    // never comes.
    auto response = read_response(std::chrono::seconds(10), method == "HEAD");
    if (!response)
        throw std::runtime_error("no response to " + std::string(method) + " " +
                                 std::string(target));
    return *std::move(response);
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make four characters of six bits: "Man" gives "TWFu". Testing i + 2 rather than
    // size() - 2 keeps the unsigned size from wrapping on short input.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes left over are filled up with zero bits and padded to four characters: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
    return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

}  // namespace dz::test
