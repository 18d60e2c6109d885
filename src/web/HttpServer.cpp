#include "web/HttpServer.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fiber_loop.hpp"
#include "web/ErrorRendering.hpp"
#include "web/Exchange.hpp"
#include "web/Pipeline.hpp"
#include "web/ServerLog.hpp"
#include "web/TlsContext.hpp"

namespace dz::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A timeout in whole seconds; unset, malformed or zero keeps the default.
std::chrono::milliseconds env_seconds(const char* name, std::chrono::milliseconds fallback) {
    const auto seconds = env_number(name, 1, std::numeric_limits<unsigned>::max());
    return seconds ? std::chrono::seconds(*seconds) : fallback;
}

bool is_local(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4() == asio::ip::address_v4::loopback();
    const auto v6 = address.to_v6();
    if (v6 == asio::ip::address_v6::loopback()) return true;
    return v6.is_v4_mapped() &&
           asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
}

// The connection's peer as the request sees it; a dual-stack socket sees IPv4
// clients as ::ffff:a.b.c.d, shown as IPv4.
Peer peer_of(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    Peer peer;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        peer.address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    } else {
        peer.address = address.to_string();
    }
    peer.local = is_local(address);
    return peer;
}

// Starts an Asio operation from the calling fiber and waits for it suspended:
// initiate gets the completion handler, and what the operation completes with
// comes back as a tuple. The handler runs from the connection's event loop
// (Asio never calls it inside the initiating function), where a fiber may be
// resumed; operation states reuse a per-thread recycling allocator.
template <class... Results, class Initiate>
std::tuple<Results...> await(Initiate&& initiate) {
    std::optional<std::tuple<Results...>> results;
    fiber::suspend([&](fiber::Resume resume) {
        initiate(asio::bind_allocator(asio::recycling_allocator<void>(),
                                      [&results, resume](Results... completed) {
                                          results.emplace(std::move(completed)...);
                                          resume();
                                      }));
    });
    return std::move(*results);
}

}  // namespace

ServerOptions ServerOptions::from_environment(std::uint16_t port) {
    ServerOptions options;
    options.port = port;
    options.header_timeout = env_seconds("DAZAVUD_HEADER_TIMEOUT", options.header_timeout);
    options.body_timeout = env_seconds("DAZAVUD_BODY_TIMEOUT", options.body_timeout);
    options.idle_timeout = env_seconds("DAZAVUD_IDLE_TIMEOUT", options.idle_timeout);
    const char* certificate = std::getenv("DAZAVUD_TLS_CERT");
    const char* key = std::getenv("DAZAVUD_TLS_KEY");
    const bool has_certificate = certificate != nullptr && *certificate != '\0';
    const bool has_key = key != nullptr && *key != '\0';
    if (has_certificate != has_key) {
        throw Error("ETLSError", "DAZAVUD_TLS_CERT and DAZAVUD_TLS_KEY must be set together");
    }
    if (has_certificate) {
        TlsOptions tls{certificate, key, 8443};
        if (const char* text = std::getenv("DAZAVUD_TLS_PORT"); text != nullptr && *text != '\0') {
            const auto tls_port = env_number("DAZAVUD_TLS_PORT", 0, 65535);
            if (!tls_port) {
                throw Error("ETLSError",
                            "DAZAVUD_TLS_PORT is not a port number: '" + std::string(text) + "'");
            }
            tls.port = static_cast<std::uint16_t>(*tls_port);
        }
        options.tls = std::move(tls);
    }
    options.write_timeout = env_seconds("DAZAVUD_WRITE_TIMEOUT", options.write_timeout);
    if (const auto drain = env_number("DAZAVUD_DRAIN_MS", 0, 600000)) {
        options.drain = std::chrono::milliseconds(*drain);
    }
    return options;
}

struct HttpServer::Impl {
    // One client connection. It lives on one I/O thread for good: everything
    // below is touched only there, so it needs no lock.
    struct Connection {
        Connection(tcp::socket socket, std::uint64_t number)
            : stream(std::move(socket)), id(number) {}
        beast::tcp_stream stream;
        std::unique_ptr<asio::ssl::stream<beast::tcp_stream&>> tls;  // HTTPS: TLS over stream
        beast::flat_buffer buffer;  // bytes read and not yet parsed (pipelined requests)
        Peer peer;
        const std::uint64_t id;
        bool busy = false;     // a request is inside the pipeline or its answer is being written
        bool closing = false;  // stop was asked: answer what is running, then close
        std::shared_ptr<StreamBody> streaming;  // the body being streamed, if any
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    Impl(Pipeline& p, ServerOptions o) : pipeline(p), options(std::move(o)) {
        std::size_t threads = options.io_threads;
        if (threads == 0) threads = usable_cores();
        // One context per I/O thread: a connection lives on one thread for good,
        // so it needs no strand, and its requests' fibers never move.
        for (std::size_t i = 0; i < threads; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            guards.push_back(asio::make_work_guard(*contexts.back()));
            // A context makes its event loop's descriptors (epoll, eventfd,
            // timerfd) for its first timer or socket; made here, the server
            // holds from the start the descriptors it will hold, instead of
            // three more each time a connection first lands on a context.
            const asio::steady_timer first(*contexts.back());
        }
        for (auto& context : contexts)
            io_threads.emplace_back([&context = *context] { context.run(); });
    }

    // Where the next accepted connection lives: the contexts in turn.
    asio::io_context& next_context() noexcept {
        return *contexts[next_context_index++ % contexts.size()];
    }

    // A failure to stop the threads (a lock or memory gone) ends the process:
    // nothing could safely go on with threads still running on this object.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Impl() {
        stop();
        guards.clear();
        // A request's fiber holds its store lease on its stack; it ends within
        // the store's operation deadline, and its thread must run until then.
        for (auto left = fibers.load(); left != 0; left = fibers.load()) fibers.wait(left);
        for (auto& context : contexts) context->stop();
        for (auto& thread : io_threads) thread.join();
    }

    void start() {
        if (listening.load()) return;
        std::vector<std::shared_ptr<tcp::acceptor>> opened;
        beast::error_code ec;
        auto make = [&](const tcp::endpoint& endpoint,
                        bool dual) -> std::shared_ptr<tcp::acceptor> {
            auto acceptor = std::make_shared<tcp::acceptor>(*contexts.front());
            acceptor->open(endpoint.protocol(), ec);
            if (ec) return nullptr;
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            if (dual) acceptor->set_option(asio::ip::v6_only(false), ec);
            acceptor->bind(endpoint, ec);
            if (ec) return nullptr;
            acceptor->listen(options.backlog, ec);
            if (ec) return nullptr;
            return acceptor;
        };
        // One IPv6 socket that also takes IPv4; IPv4 alone where IPv6 is unavailable.
        auto open_port = [&](std::uint16_t port) {
            auto acceptor = make(tcp::endpoint(asio::ip::address_v6::any(), port), true);
            if (!acceptor && (ec == asio::error::address_family_not_supported ||
                              ec == boost::system::errc::address_not_available ||
                              ec == asio::error::invalid_argument)) {
                acceptor = make(tcp::endpoint(asio::ip::address_v4::any(), port), false);
            }
            if (!acceptor) {
                throw Error("ESocketError", "Could not bind socket on port " +
                                                std::to_string(port) + ": " + ec.message());
            }
            return acceptor;
        };
        // Certificate and key load before any port opens: a bad file starts nothing.
        if (options.tls && !tls_context) tls_context = make_tls_context(*options.tls);
        auto acceptor = open_port(options.port);
        auto tls_acceptor = options.tls ? open_port(options.tls->port) : nullptr;
        bound_port.store(acceptor->local_endpoint().port());
        if (tls_acceptor) bound_tls_port.store(tls_acceptor->local_endpoint().port());
        {
            std::lock_guard lock(mutex);
            acceptors = {acceptor};
            if (tls_acceptor) acceptors.push_back(tls_acceptor);
        }
        listening.store(true);
        asio::post(acceptor->get_executor(), [this, acceptor] { accept_next(acceptor, false); });
        if (tls_acceptor) {
            asio::post(tls_acceptor->get_executor(),
                       [this, tls_acceptor] { accept_next(tls_acceptor, true); });
        }
    }

    void stop_listening() {
        std::vector<std::shared_ptr<tcp::acceptor>> closing;
        {
            std::lock_guard lock(mutex);
            closing.swap(acceptors);
        }
        for (auto& acceptor : closing) {
            // Closed on its own thread, so the pending accept sees it in order.
            auto done = asio::post(acceptor->get_executor(), asio::use_future([acceptor] {
                                       beast::error_code ignored;
                                       acceptor->close(ignored);
                                   }));
            done.wait();
        }
        listening.store(false);
    }

    void stop() {
        stop_listening();
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, connection] : connections) open.push_back(connection);
        }
        for (auto& connection : open) {
            asio::post(connection->stream.get_executor(), [connection] {
                connection->closing = true;
                if (connection->streaming) connection->streaming->interrupt();
                // A request already inside the pipeline still gets its whole
                // answer (with Connection: close); idle and half-read ones go now.
                if (connection->busy) return;
                beast::error_code ignored;
                connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                connection->stream.socket().close(ignored);
            });
        }
        std::unique_lock lock(mutex);
        if (!idle.wait_for(lock, options.stop_wait, [this] { return connections.empty(); })) {
            log::error("[ESocketError] Stop went on with " + std::to_string(connections.size()) +
                       " connection(s) still inside the pipeline");
        }
    }

    // Accepts the next connection on the listener's own thread and hands it to
    // the next I/O thread.
    void accept_next(const std::shared_ptr<tcp::acceptor>& acceptor, bool tls) {
        acceptor->async_accept(next_context(), [this, acceptor, tls](beast::error_code ec,
                                                                     tcp::socket socket) {
            if (!acceptor->is_open()) return;
            if (ec) {
                // Out of descriptors and the like: pause instead of spinning.
                auto pause = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                                  std::chrono::milliseconds(100));
                pause->async_wait([this, acceptor, tls, pause](beast::error_code) {
                    accept_next(acceptor, tls);
                });
                return;
            }
            ConnectionPtr connection;
            {
                std::lock_guard lock(mutex);
                connection = std::make_shared<Connection>(std::move(socket), ++next_id);
                connections.emplace(connection->id, connection);
            }
            if (tls) {
                connection->tls = std::make_unique<asio::ssl::stream<beast::tcp_stream&>>(
                    connection->stream, *tls_context);
            }
            asio::post(connection->stream.get_executor(), [this, connection] { open(connection); });
            accept_next(acceptor, tls);
        });
    }

    // On the connection's thread: the peer, then the TLS handshake for HTTPS,
    // then the wait for the first request.
    void open(const ConnectionPtr& connection) {
        beast::tcp_stream& lowest = connection->stream;
        beast::error_code peer_ec;
        const tcp::endpoint endpoint = lowest.socket().remote_endpoint(peer_ec);
        if (peer_ec) return close(connection);
        log::debug("Connection " + std::to_string(connection->id) + " from " +
                   endpoint.address().to_string() + (connection->tls ? " (HTTPS)" : " (HTTP)"));
        connection->peer = peer_of(endpoint);
        connection->peer.tls = connection->tls != nullptr;
        if (!connection->tls) return wait_for_request(connection);
        lowest.expires_after(options.header_timeout);
        connection->tls->async_handshake(
            asio::ssl::stream_base::server, [this, connection](beast::error_code ec) {
                if (ec) {
                    log::debug("Connection " + std::to_string(connection->id) +
                               ": TLS handshake failed: " + ec.message());
                    return close(connection);
                }
                wait_for_request(connection);
            });
    }

    // Between requests a connection holds no fiber and no stack: a read waits
    // for the next request's first bytes, and only they start one.
    void wait_for_request(const ConnectionPtr& connection) {
        if (connection->closing) return close(connection);
        connection->stream.expires_after(options.idle_timeout);
        auto arrived = [this, connection](beast::error_code ec, std::size_t n) {
            if (ec) return close(connection);
            connection->buffer.commit(n);
            serve_on_fiber(connection);
        };
        auto space = connection->buffer.prepare(8192);
        if (connection->tls) {
            connection->tls->async_read_some(space, std::move(arrived));
        } else {
            connection->stream.async_read_some(space, std::move(arrived));
        }
    }

    // One task per request, from its first byte to its written answer: a fiber
    // of the connection's thread, whose every wait (the client, the store, a
    // pooled connection, a printer through the blocking pool) suspends it and
    // carries its deadline. Requests the client sent ahead run on the same
    // fiber, one after the other.
    void serve_on_fiber(const ConnectionPtr& connection) {
        fibers.fetch_add(1);
        fiber::start(connection->stream.get_executor(), [this, connection] {
            bool next = false;
            try {
                next = connection->tls ? serve_requests(*connection, *connection->tls)
                                       : serve_requests(*connection, connection->stream);
            } catch (const std::exception& e) {
                log::error(std::string("[ESocketError] Connection ") +
                           std::to_string(connection->id) + " failed: " + e.what());
            }
            if (next) {
                wait_for_request(connection);
            } else {
                close(connection);
            }
            // The destructor waits for the last one (the counter outlives the
            // I/O threads, which it joins after).
            if (fibers.fetch_sub(1) == 1) fibers.notify_all();
        });
    }

    // True when the connection stays open, waiting for its next request.
    template <class Stream>
    bool serve_requests(Connection& connection, Stream& stream) {
        do {
            if (!serve_one(connection, stream)) return false;
        } while (connection.buffer.size() != 0);
        return true;
    }

    void close(const ConnectionPtr& connection) {
        beast::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.socket().close(ignored);
        std::lock_guard lock(mutex);
        if (connections.erase(connection->id) != 0) idle.notify_all();
    }

    template <class Stream>
    bool write(Stream& stream, Response response, bool keep_alive, bool head) {
        const WireResponse message = to_wire(std::move(response), keep_alive, head);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(message.head),
                                                        asio::buffer(message.body)};
        beast::get_lowest_layer(stream).expires_after(options.write_timeout);
        auto [ec, n] = await<beast::error_code, std::size_t>(
            [&](auto handler) { asio::async_write(stream, buffers, std::move(handler)); });
        (void)n;
        return !ec;
    }

    // After an answer given without reading the body: stop sending, then drain
    // what the client is still sending for a moment, so it can read the answer
    // instead of a reset.
    template <class Stream>
    void linger_close(Stream& stream) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        std::vector<char> sink(65536);
        for (std::size_t total = 0; total < std::size_t{16} * 1024 * 1024;) {
            auto [ec, n] = await<beast::error_code, std::size_t>([&](auto handler) {
                stream.async_read_some(asio::buffer(sink), std::move(handler));
            });
            if (ec) break;
            total += n;
        }
    }

    // One request on the connection: bytes in and out here, every decision in
    // the steps of Exchange.hpp and the pipeline. False when the connection
    // must close.
    template <class Stream>
    bool serve_one(Connection& connection, Stream& stream) {
        beast::tcp_stream& lowest = connection.stream;
        beast::flat_buffer& buffer = connection.buffer;
        WireParser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(boost::none);  // the pipeline decides on the declared size
        lowest.expires_after(options.header_timeout);
        auto [header_ec, header_n] = await<beast::error_code, std::size_t>([&](auto handler) {
            http::async_read_header(stream, buffer, parser, std::move(handler));
        });
        (void)header_n;
        if (header_ec) {
            if (auto answer = header_error_answer(header_ec, options.header_limit)) {
                write(stream, std::move(*answer), false, false);
            }
            return false;
        }

        const auto header_read = std::chrono::steady_clock::now();
        HeadStep step = on_head(pipeline, parser, connection.peer);
        if (step.answer) {
            Pipeline::count(Pipeline::unrouted_slot(Pipeline::Unrouted::refused),
                            step.answer->status, std::chrono::steady_clock::now() - header_read);
            const bool keep = step.keep_alive_after_answer() && !connection.closing;
            connection.busy = true;
            const bool written = write(stream, std::move(*step.answer), keep, step.head);
            connection.busy = false;
            // A stop during the write found us busy and left the socket to us.
            if (!written || connection.closing) return false;
            if (!keep) linger_close(stream);
            return keep;
        }

        Request& request = step.request;
        if (!parser.is_done()) {
            if (iequals(request.headers.get("Expect"), "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                lowest.expires_after(options.write_timeout);
                auto [ec, n] = await<beast::error_code, std::size_t>(
                    [&](auto handler) { http::async_write(stream, go_on, std::move(handler)); });
                (void)n;
                if (ec) return false;
            }
            parser.body_limit(pipeline.max_request_size());
            lowest.expires_after(options.body_timeout);
            auto [body_ec, body_n] = await<beast::error_code, std::size_t>([&](auto handler) {
                http::async_read(stream, buffer, parser, std::move(handler));
            });
            (void)body_n;
            if (body_ec == http::error::body_limit) {
                if (write(stream, pipeline.body_too_large(), false, step.head))
                    linger_close(stream);
                return false;
            }
            if (body_ec) return false;
            request.body = std::move(parser.get().body());
        }

        // The pipeline runs right here, on this request's fiber; the store layer
        // and the blocking pool bound every wait, so it ends.
        lowest.expires_never();
        if (connection.closing) return false;
        connection.busy = true;
        Response response = pipeline.serve(request, header_read);
        step.ticket = {};
        if (response.stream && !step.head)
            return stream_body(connection, stream, std::move(response));
        const bool keep = step.keep_alive && !connection.closing;
        const bool written = write(stream, std::move(response), keep, step.head);
        connection.busy = false;
        // A stop during the write found us busy and left the socket to us.
        return written && keep && !connection.closing;
    }

    // An answer whose body is a stream: the head, then each piece as a chunk
    // as soon as it is given, until the stream ends (the last chunk follows),
    // the client is gone or a write takes longer than the write time-out. A
    // streamed answer is the connection's last. The stream holds no in-flight
    // slot: it is not a request being worked on.
    template <class Stream>
    bool stream_body(Connection& connection, Stream& stream, Response response) {
        const std::shared_ptr<StreamBody> body = response.stream;  // to_wire frames it chunked
        connection.streaming = body;
        bool written = write(stream, std::move(response), false, false);
        while (written && !connection.closing) {
            std::optional<std::string> piece = body->next();
            if (!piece) break;
            if (piece->empty()) continue;  // an empty chunk would end the body
            std::array<char, 20> size{};
            const auto end =
                std::to_chars(size.data(), size.data() + size.size() - 2, piece->size(), 16).ptr;
            std::string chunk(size.data(), end);
            chunk.append("\r\n").append(*piece).append("\r\n");
            written = write_bytes(stream, chunk);
        }
        if (written) write_bytes(stream, "0\r\n\r\n");
        connection.streaming.reset();
        connection.busy = false;
        return false;
    }

    template <class Stream>
    bool write_bytes(Stream& stream, std::string_view bytes) {
        beast::get_lowest_layer(stream).expires_after(options.write_timeout);
        auto [ec, n] = await<beast::error_code, std::size_t>([&](auto handler) {
            asio::async_write(stream, asio::buffer(bytes), std::move(handler));
        });
        (void)n;
        return !ec;
    }

    Pipeline& pipeline;
    ServerOptions options;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    // Touched only by the accept loops, on the first context's thread.
    std::size_t next_context_index = 0;
    std::vector<std::thread> io_threads;
    std::atomic<std::size_t> fibers{0};  // requests running on fibers of the I/O threads
    std::atomic<bool> listening{false};
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::uint16_t> bound_tls_port{0};
    std::shared_ptr<asio::ssl::context> tls_context;  // loaded on the first start

    mutable std::mutex mutex;  // guards acceptors and connections
    std::condition_variable idle;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::map<std::uint64_t, ConnectionPtr> connections;
    std::uint64_t next_id = 0;
};

HttpServer::HttpServer(Pipeline& pipeline, ServerOptions options)
    : impl_(std::make_unique<Impl>(pipeline, std::move(options))) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() { impl_->start(); }
void HttpServer::stop() { impl_->stop(); }
void HttpServer::stop_listening() { impl_->stop_listening(); }
bool HttpServer::listening() const noexcept { return impl_->listening.load(); }
std::uint16_t HttpServer::port() const noexcept { return impl_->options.port; }
std::uint16_t HttpServer::bound_port() const noexcept { return impl_->bound_port.load(); }
std::uint16_t HttpServer::bound_tls_port() const noexcept { return impl_->bound_tls_port.load(); }
bool HttpServer::responsive(std::chrono::milliseconds within) const {
    std::vector<std::future<void>> turns;
    for (auto& context : impl_->contexts) turns.push_back(asio::post(*context, asio::use_future));
    const auto until = std::chrono::steady_clock::now() + within;
    for (auto& turn : turns) {
        if (turn.wait_until(until) != std::future_status::ready) return false;
    }
    return true;
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

}  // namespace dz::web
