#pragma once
// A small blocking HTTP/1.1 client for loopback tests. It keeps one connection
// open across requests (keep-alive) and can also send raw bytes, so tests can
// write malformed or slow requests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    std::string reason;
    HeaderList headers;
    std::string body;

    // The first header with this name (letter case ignored); empty when absent.
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool has_header(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
};

class HttpClient {
  public:
    // local_address, when given, is the client's own (a numeric address to bind
    // before connecting: 127.0.0.2 is another loopback client).
    explicit HttpClient(std::uint16_t port, const std::string& host = "127.0.0.1",
                        const std::string& local_address = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request (adding Host and, for a body, Content-Length) and reads
    // its response. Throws std::runtime_error when the connection fails.
    HttpResponse request(std::string_view method, std::string_view target,
                         const HeaderList& headers = {}, std::string_view body = {});

    void send_raw(std::string_view bytes);
    // Reads one response; nothing when the peer closed or the wait timed out.
    std::optional<HttpResponse> read_response(
        std::chrono::milliseconds timeout = std::chrono::seconds(10), bool to_head = false);
    // True when the peer has closed the connection (end of stream or reset) within the wait.
    bool peer_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    enum class Received { nothing, end, bytes };  // end: end of stream or a reset
    // Waits for bytes and appends what arrives to the buffer.
    Received receive(std::chrono::milliseconds timeout);
    bool fill(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string buffer_;
};

// "Basic " and the Base64 of "user:password".
[[nodiscard]] std::string basic_authorization(std::string_view user, std::string_view password);
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace dz::test
