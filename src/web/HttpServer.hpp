#pragma once
// The HTTP/1.1 server: listeners on every local IPv4 and IPv6 address,
// keep-alive connections on I/O threads (one event loop per core), each request
// one fiber of its connection's thread from its first byte to its answer. This
// header keeps Beast and Asio out of its includers; inside web/ they serve the
// sockets (HttpServer.cpp), the socket-free request steps (Exchange.hpp), TLS
// (TlsContext) and signals (SignalWatcher).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace dz::web {

class Pipeline;

// HTTPS on a port of its own, beside the plain listener: PEM certificate chain
// and private key, TLS 1.2 and later only.
struct TlsOptions {
    std::string certificate_file;
    std::string key_file;
    std::uint16_t port = 8443;  // 0: an ephemeral port (see HttpServer::bound_tls_port)
};

struct ServerOptions {
    std::uint16_t port = 8080;  // 0: an ephemeral port (see HttpServer::bound_port)
    int backlog = 200;
    std::size_t io_threads = 0;  // 0: one per core the process may run on
    std::size_t header_limit = std::size_t{16} * 1024;
    std::chrono::milliseconds header_timeout{30000};
    std::chrono::milliseconds body_timeout{30000};
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds write_timeout{30000};
    std::chrono::milliseconds stop_wait{30000};  // longest wait for running requests on stop
    // Before "stop" and "quit" close anything: how long /health/ready answers
    // 503 while requests are still served (a load balancer's time to notice).
    std::chrono::milliseconds drain{0};
    std::optional<TlsOptions> tls;  // nothing: plain HTTP only

    // DAZAVUD_HEADER_TIMEOUT, DAZAVUD_BODY_TIMEOUT,
    // DAZAVUD_IDLE_TIMEOUT, DAZAVUD_WRITE_TIMEOUT (seconds) and DAZAVUD_DRAIN_MS
    // override the defaults.
    // DAZAVUD_TLS_CERT and DAZAVUD_TLS_KEY (both or neither) add the HTTPS
    // listener on DAZAVUD_TLS_PORT (default 8443); throws dz::Error ("ETLSError")
    // when they are incomplete or the port is no port number.
    [[nodiscard]] static ServerOptions from_environment(std::uint16_t port);
};

class HttpServer {
  public:
    HttpServer(Pipeline& pipeline, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on the port (and the HTTPS port); throws dz::Error ("ESocketError")
    // when it cannot, ("ETLSError") when the certificate or key cannot be used.
    void start();
    // Closes the listener and every open connection; waits for their handlers.
    void stop();
    // Closes only the listener; open connections stay and are still answered.
    void stop_listening();

    [[nodiscard]] bool listening() const noexcept;
    [[nodiscard]] std::uint16_t port() const noexcept;            // the configured port
    [[nodiscard]] std::uint16_t bound_port() const noexcept;      // the port actually bound
    [[nodiscard]] std::uint16_t bound_tls_port() const noexcept;  // the HTTPS port bound; 0 without
    [[nodiscard]] std::size_t open_connections() const;
    // Whether every I/O thread ran a task posted to it within the time: its
    // event loop turns (a watchdog's evidence that the server is not hung).
    [[nodiscard]] bool responsive(std::chrono::milliseconds within) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dz::web
