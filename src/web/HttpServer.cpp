#include "web/HttpServer.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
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
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fiber.hpp"
#include "web/ErrorRendering.hpp"
#include "web/Exchange.hpp"
#include "web/Pipeline.hpp"
#include "web/ServerLog.hpp"
#include "web/TlsContext.hpp"
#include "common/worker_pool.hpp"

namespace dz::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::experimental::as_tuple(use_awaitable);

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

// Runs fn and hands what it returned (or threw) to the awaiting coroutine's
// handler through executor's loop, so the coroutine never goes on on the
// caller's thread or stack.
template <class Executor, class Handler, class Function>
void answer_through(const Executor& executor, Handler handler, Function& fn) {
    std::exception_ptr error;
    Response response;
    try {
        response = fn();
    } catch (...) {
        error = std::current_exception();
    }
    asio::post(executor,
               [handler = std::move(handler), error, response = std::move(response)]() mutable {
                   std::move(handler)(error, std::move(response));
               });
}

// Runs function on a worker and resumes the awaiting coroutine on its own
// executor with what it returned (or threw).
template <class Function>
auto on_worker(WorkerPool& pool, Function function) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Response)>(
        [&pool](auto handler, Function fn) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            pool.post([handler = std::move(handler), work = std::move(work),
                       fn = std::move(fn)]() mutable {
                answer_through(work.get_executor(), std::move(handler), fn);
            });
        },
        use_awaitable, std::move(function));
}

// Runs function on a fiber of the awaiting coroutine's own thread (its waits on
// the store suspend the fiber, not the thread) and resumes the coroutine with
// what it returned (or threw). running counts the fibers until they end.
template <class Function>
auto on_fiber(std::atomic<std::size_t>& running, Function function) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Response)>(
        [&running](auto handler, Function fn) {
            const auto executor = asio::get_associated_executor(handler);
            running.fetch_add(1);
            fiber::start(executor, [handler = std::move(handler), fn = std::move(fn), executor,
                                    &running]() mutable {
                answer_through(executor, std::move(handler), fn);
                // The stop waits for the last one (the counter outlives the
                // I/O threads, which it joins after).
                if (running.fetch_sub(1) == 1) running.notify_all();
            });
        },
        use_awaitable, std::move(function));
}

}  // namespace

ServerOptions ServerOptions::from_environment(std::uint16_t port) {
    ServerOptions options;
    options.port = port;
    options.workers = env_number("DAZAVUD_WORKERS", 1, 1024).value_or(options.workers);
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
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        std::unique_ptr<asio::ssl::stream<beast::tcp_stream&>> tls;  // HTTPS: TLS over stream
        // Both touched only on the connection's I/O thread.
        bool busy = false;     // a request is inside the pipeline or its answer is being written
        bool closing = false;  // stop was asked: answer what is running, then close
    };

    Impl(Pipeline& p, ServerOptions o)
        : pipeline(p),
          options(std::move(o)),
          workers(worker_options(options)),
          probe(probe_options()) {
        std::size_t threads = options.io_threads;
        if (threads == 0) threads = cores();
        // One context per I/O thread: a connection lives on one thread for good,
        // so it needs no strand, and the answers coming back from the workers
        // spread over several queues instead of meeting at one lock.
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
        pipeline.watch_workers([this] { return workers.stats(); });
    }

    // Where the next accepted connection lives: the contexts in turn.
    asio::io_context& next_context() noexcept {
        return *contexts[next_context_index++ % contexts.size()];
    }

    // Two threads per core keep the cores busy while some wait on the store;
    // the rest of the limit is there for tasks stuck on a printer or a lock.
    static WorkerPool::Options worker_options(const ServerOptions& options) {
        WorkerPool::Options pool;
        pool.limit = options.workers;
        pool.core = std::min<std::size_t>(options.workers, 2 * cores());
        return pool;
    }

    static WorkerPool::Options probe_options() {
        WorkerPool::Options one;
        one.core = 1;
        one.limit = 1;
        return one;
    }

    static std::size_t cores() { return std::max(1U, std::thread::hardware_concurrency()); }

    // A failure to stop the threads (a lock or memory gone) ends the process:
    // nothing could safely go on with threads still running on this object.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Impl() {
        pipeline.watch_workers(nullptr);
        stop();
        guards.clear();
        // A fiber holds its request's store lease on its stack; it ends within
        // the store's operation deadline, and its thread must run until then.
        for (auto left = fibers.load(); left != 0; left = fibers.load()) fibers.wait(left);
        for (auto& context : contexts) context->stop();
        for (auto& thread : io_threads) thread.join();
        // Requests still inside the pipeline finish before their frames go away.
        workers.join();
        probe.join();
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
        asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, false), asio::detached);
        if (tls_acceptor)
            asio::co_spawn(tls_acceptor->get_executor(), accept_loop(tls_acceptor, true),
                           asio::detached);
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

    awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool tls) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(next_context(), kTuple);
            if (!acceptor->is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: pause instead of spinning.
                asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
                continue;
            }
            auto connection = std::make_shared<Connection>(std::move(socket));
            if (tls)
                connection->tls = std::make_unique<asio::ssl::stream<beast::tcp_stream&>>(
                    connection->stream, *tls_context);
            std::uint64_t id = 0;
            {
                std::lock_guard lock(mutex);
                id = ++next_id;
                connections.emplace(id, connection);
            }
            asio::co_spawn(connection->stream.get_executor(), serve(connection, id),
                           asio::detached);
        }
    }

    template <class Stream>
    awaitable<bool> write(Stream& stream, Response response, bool keep_alive, bool head) {
        const WireResponse message = to_wire(std::move(response), keep_alive, head);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(message.head),
                                                        asio::buffer(message.body)};
        beast::get_lowest_layer(stream).expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
        (void)n;
        co_return !ec;
    }

    // After an answer given without reading the body: stop sending, then drain
    // what the client is still sending for a moment, so it can read the answer
    // instead of a reset.
    template <class Stream>
    awaitable<void> linger_close(Stream& stream) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        std::vector<char> sink(65536);
        for (std::size_t total = 0; total < std::size_t{16} * 1024 * 1024;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (ec) break;
            total += n;
        }
    }

    // One request on the connection: bytes in and out here, every decision in
    // the steps of Exchange.hpp. False when the connection must close.
    template <class Stream>
    awaitable<bool> serve_one(Connection& connection, Stream& stream, beast::flat_buffer& buffer,
                              const Peer& peer) {
        beast::tcp_stream& lowest = connection.stream;
        // Keep-alive idle wait: the next request's first bytes.
        if (buffer.size() == 0) {
            lowest.expires_after(options.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
            if (ec) co_return false;
            buffer.commit(n);
        }
        WireParser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(boost::none);  // the pipeline decides on the declared size
        lowest.expires_after(options.header_timeout);
        auto [header_ec, header_n] =
            co_await http::async_read_header(stream, buffer, parser, kTuple);
        (void)header_n;
        if (header_ec) {
            if (auto answer = header_error_answer(header_ec, options.header_limit)) {
                co_await write(stream, std::move(*answer), false, false);
            }
            co_return false;
        }

        const auto header_read = std::chrono::steady_clock::now();
        HeadStep step = on_head(pipeline, parser, peer);
        if (step.answer) {
            Pipeline::count(Pipeline::unrouted_slot(Pipeline::Unrouted::refused),
                            step.answer->status, std::chrono::steady_clock::now() - header_read);
            const bool keep = step.keep_alive_after_answer() && !connection.closing;
            connection.busy = true;
            const bool written = co_await write(stream, std::move(*step.answer), keep, step.head);
            connection.busy = false;
            // A stop during the write found us busy and left the socket to us.
            if (!written || connection.closing) co_return false;
            if (!keep) co_await linger_close(stream);
            co_return keep;
        }

        Request& request = step.request;
        if (!parser.is_done()) {
            if (iequals(request.headers.get("Expect"), "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                lowest.expires_after(options.write_timeout);
                auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
                (void)n;
                if (ec) co_return false;
            }
            parser.body_limit(pipeline.max_request_size());
            lowest.expires_after(options.body_timeout);
            auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kTuple);
            (void)body_n;
            if (body_ec == http::error::body_limit) {
                if (co_await write(stream, pipeline.body_too_large(), false, step.head)) {
                    co_await linger_close(stream);
                }
                co_return false;
            }
            if (body_ec) co_return false;
            request.body = std::move(parser.get().body());
        }

        // A read runs on a fiber of this thread: its waits on the store suspend
        // it and the thread serves other connections meanwhile, with no
        // hand-over to another thread. Writes and printing run on the worker
        // pool (Pipeline::runs_on_workers); what needs neither is answered here.
        // The store layer bounds every operation, so each of these ends.
        lowest.expires_never();
        if (connection.closing) co_return false;
        connection.busy = true;
        const Pipeline& p = pipeline;
        const RouteMatch match = p.route(request);
        Response response;
        if (p.needs_probe(request)) {
            // The store probe of a ready request: its own thread, never the
            // workers, which may all be busy with the store it is checking.
            response = co_await on_worker(probe, [&p, &request, &match] {
                p.refresh_readiness();
                return p.run(request, match);
            });
        } else if (Pipeline::answers_without_store(match)) {
            response = p.run(request, match);
        } else if (const StoreRequest counted{store_requests};
                   p.runs_on_workers(request, match, counted.before >= contexts.size())) {
            response = co_await on_worker(workers,
                                          [&p, &request, &match] { return p.run(request, match); });
        } else {
            response =
                co_await on_fiber(fibers, [&p, &request, &match] { return p.run(request, match); });
        }
        Pipeline::count(p.metrics_slot(request, match), response.status,
                        std::chrono::steady_clock::now() - header_read);
        step.ticket = {};
        const bool keep = step.keep_alive && !connection.closing;
        const bool written = co_await write(stream, std::move(response), keep, step.head);
        connection.busy = false;
        // A stop during the write found us busy and left the socket to us.
        const bool next = written && keep && !connection.closing;
        co_return next;
    }

    // Plain HTTP on the stream itself; HTTPS through the TLS layer over it.
    awaitable<void> serve(const std::shared_ptr<Connection>& connection, std::uint64_t id) {
        auto& tls = connection->tls;
        return tls ? serve_on(connection, id, *tls) : serve_on(connection, id, connection->stream);
    }

    template <class Stream>
    awaitable<void> serve_on(std::shared_ptr<Connection> connection, std::uint64_t id,
                             Stream& stream) {
        struct Unregister {
            Impl& impl;
            std::uint64_t id;
            ~Unregister() {
                std::lock_guard lock(impl.mutex);
                impl.connections.erase(id);
                impl.idle.notify_all();
            }
        } unregister{*this, id};

        beast::tcp_stream& lowest = connection->stream;
        beast::error_code peer_ec;
        const tcp::endpoint endpoint = lowest.socket().remote_endpoint(peer_ec);
        if (peer_ec) co_return;
        log::debug("Connection " + std::to_string(id) + " from " + endpoint.address().to_string() +
                   (connection->tls ? " (HTTPS)" : " (HTTP)"));
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            lowest.expires_after(options.header_timeout);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (ec) {
                log::debug("Connection " + std::to_string(id) +
                           ": TLS handshake failed: " + ec.message());
                beast::error_code ignored;
                lowest.socket().close(ignored);
                co_return;
            }
        }
        beast::flat_buffer buffer;
        Peer peer = peer_of(endpoint);
        peer.tls = connection->tls != nullptr;
        while (co_await serve_one(*connection, stream, buffer, peer)) {
        }
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.socket().close(ignored);
    }

    Pipeline& pipeline;
    ServerOptions options;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    // Touched only by the accept loops, on the first context's thread.
    std::size_t next_context_index = 0;
    std::vector<std::thread> io_threads;
    WorkerPool workers;
    WorkerPool probe;                    // one thread: the store probes of ready requests
    std::atomic<std::size_t> fibers{0};  // requests running on fibers of the I/O threads
    // Requests that need the store, from routing to their answer, wherever they run.
    std::atomic<std::size_t> store_requests{0};
    struct StoreRequest {
        explicit StoreRequest(std::atomic<std::size_t>& counter) noexcept
            : count(counter), before(count.fetch_add(1, std::memory_order_relaxed)) {}
        std::atomic<std::size_t>& count;
        const std::size_t before;  // others at the store when this one came
        ~StoreRequest() { count.fetch_sub(1, std::memory_order_relaxed); }
        StoreRequest(const StoreRequest&) = delete;
        StoreRequest& operator=(const StoreRequest&) = delete;
    };
    std::atomic<bool> listening{false};
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::uint16_t> bound_tls_port{0};
    std::shared_ptr<asio::ssl::context> tls_context;  // loaded on the first start

    mutable std::mutex mutex;  // guards acceptors and connections
    std::condition_variable idle;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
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
