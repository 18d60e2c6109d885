#include "data/pg_listen.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"
#include "data/pg_login.hpp"
#include "data/pg_pool.hpp"

namespace dz::data {

namespace {

constexpr std::chrono::seconds kLoginTimeout{5};
constexpr std::chrono::milliseconds kFirstPause{1000};
constexpr std::chrono::milliseconds kLongestPause{10000};
constexpr std::chrono::milliseconds kGather{5};

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;

std::string connection_error(PGconn* conn) {
    std::string text(trim(std::string_view(PQerrorMessage(conn))));
    return text.empty() ? std::string("the connection was lost") : text;
}

// The definition's parameters, with TCP keep-alives, so a store that vanished
// without a word (a cut cable) is found within half a minute rather than
// never (a Unix socket ignores them).
detail::LoginParams listening_params(const std::string& definition) {
    detail::LoginParams params = detail::find_pool(definition)->definition().params;
    const auto set_default = [&params](std::string_view key, std::string value) {
        const bool present = std::any_of(params.begin(), params.end(),
                                         [&](const auto& entry) { return entry.first == key; });
        if (!present) params.emplace_back(std::string(key), std::move(value));
    };
    set_default("keepalives", "1");
    set_default("keepalives_idle", "10");
    set_default("keepalives_interval", "5");
    set_default("keepalives_count", "3");
    // Named apart from the pool's connections, so a look at pg_stat_activity tells them apart.
    const auto name = std::find_if(params.begin(), params.end(), [](const auto& entry) {
        return entry.first == "application_name";
    });
    if (name == params.end()) {
        params.emplace_back("application_name", "dazavud-listen");
    } else {
        name->second += "-listen";
    }
    return params;
}

}  // namespace

Listener::Listener(std::string definition, std::string channel, Callbacks callbacks)
    : definition_(std::move(definition)),
      channel_(std::move(channel)),
      callbacks_(std::move(callbacks)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw Error("ESocketError", "Cannot make the listener's wake-up descriptor");
    thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
    stop_.store(true);
    wake();
    thread_.join();
    close(wake_fd_);
}

void Listener::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = write(wake_fd_, &one, sizeof one);
}

bool Listener::send_outgoing(PGconn* pg) {
    if (!callbacks_.outgoing) return true;
    for (const std::string& payload : callbacks_.outgoing()) {
        const char* values[] = {channel_.c_str(), payload.c_str()};
        ResultHandle sent(
            PQexecParams(pg, "select pg_notify($1, $2)", 2, nullptr, values, nullptr, nullptr, 0));
        if (PQresultStatus(sent.get()) != PGRES_TUPLES_OK) return false;
    }
    return true;
}

void Listener::wait_for(std::chrono::milliseconds pause) {
    // Only a stop ends the pause early: what there is to send waits for the connection.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd wake{wake_fd_, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(left.count())) > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto ignored = read(wake_fd_, &count, sizeof count);
        }
    }
}

void Listener::run() {
    auto pause = kFirstPause;
    while (!stop_.load()) {
        const auto started = std::chrono::steady_clock::now();
        if (listen_once()) return;
        // A connection that lasted a while starts the pauses over.
        if (std::chrono::steady_clock::now() - started > kLongestPause) pause = kFirstPause;
        wait_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

bool Listener::listen_once() {
    detail::ConnHandle conn;
    try {
        conn = detail::log_in(listening_params(definition_),
                              std::chrono::steady_clock::now() + kLoginTimeout);
    } catch (const std::exception& e) {
        callbacks_.lost(e.what());
        return stop_.load();
    }
    PGconn* pg = conn.get();
    // The round trips below block (PQexec ignores non-blocking mode); only
    // the wait for notifications is bounded, by poll.
    PQsetnonblocking(pg, 0);
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(pg, channel_.data(), channel_.size()), &PQfreemem);
    if (!quoted) {
        callbacks_.lost(connection_error(pg));
        return stop_.load();
    }
    ResultHandle listened(PQexec(pg, ("LISTEN " + std::string(quoted.get())).c_str()));
    if (PQresultStatus(listened.get()) != PGRES_COMMAND_OK) {
        callbacks_.lost(connection_error(pg));
        return stop_.load();
    }
    if (const std::string marker = callbacks_.listening(); !marker.empty()) {
        const char* values[] = {channel_.c_str(), marker.c_str()};
        ResultHandle sent(
            PQexecParams(pg, "select pg_notify($1, $2)", 2, nullptr, values, nullptr, nullptr, 0));
        if (PQresultStatus(sent.get()) != PGRES_TUPLES_OK) {
            callbacks_.lost(connection_error(pg));
            return stop_.load();
        }
    }
    // What there is to send goes at once after a quiet spell, and at most
    // every kGather while more keeps coming: one notification for many writes.
    bool pending = true;
    auto last_sent = std::chrono::steady_clock::time_point{};
    for (;;) {
        // Notifications that came with the answers above are read first.
        while (PGnotify* notify = PQnotifies(pg)) {
            callbacks_.notified(notify->extra);
            PQfreemem(notify);
        }
        if (stop_.load()) return true;
        int timeout_ms = 1000;
        if (pending) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= last_sent + kGather) {
                if (!send_outgoing(pg)) break;
                pending = false;
                last_sent = now;
                continue;  // its answer may have brought notifications
            }
            timeout_ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(last_sent + kGather - now).count());
        }
        std::array<pollfd, 2> fds{pollfd{PQsocket(pg), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
        if (fds[0].fd < 0) break;
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
        if (stop_.load()) return true;
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto ignored = read(wake_fd_, &count, sizeof count);
            pending = true;
        }
        if (fds[0].revents != 0 && PQconsumeInput(pg) == 0) break;
        if (PQstatus(pg) == CONNECTION_BAD) break;
    }
    callbacks_.lost(connection_error(pg));
    return stop_.load();
}

}  // namespace dz::data
