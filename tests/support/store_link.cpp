#include "support/store_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "support/pg_cluster.hpp"

namespace dz::test {

namespace {

constexpr std::string_view kSocketName = "/.s.PGSQL.5432";

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The simple-protocol message libpq sends for COMMIT: 'Q', its length, the text.
constexpr std::string_view commit_message() {
    return {
        "Q\0\0\0\x0b"
        "COMMIT\0",
        12};
}
bool holds_commit(std::string_view bytes) {
    return bytes.find(commit_message()) != std::string_view::npos;
}

}  // namespace

StoreLink::StoreLink() {
    char pattern[] = "/tmp/dz-link-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(directory_ + std::string(kSocketName));
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        throw std::runtime_error("the store link could not listen");
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

StoreLink::~StoreLink() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : pumps_) t.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void StoreLink::cut_after_next_commit(std::chrono::milliseconds then_refuse) {
    {
        const std::lock_guard lock(mutex_);
        refuse_after_cut_ = then_refuse;
    }
    drop_commit_.store(false);
    armed_.store(true);
}

void StoreLink::drop_next_commit(std::chrono::milliseconds then_refuse) {
    {
        const std::lock_guard lock(mutex_);
        refuse_after_cut_ = then_refuse;
    }
    drop_commit_.store(true);
    armed_.store(true);
}

void StoreLink::accept_loop() {
    while (!stopping_.load()) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        bool refused = false;
        {
            const std::lock_guard lock(mutex_);
            refused = std::chrono::steady_clock::now() < refuse_until_;
        }
        const int store = refused ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un upstream =
            address_of(PgCluster::instance().socket_dir() + std::string(kSocketName));
        if (store < 0 ||
            ::connect(store, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
            if (store >= 0) ::close(store);
            ::close(client);
            continue;
        }
        pumps_.emplace_back([this, client, store] { pump(client, store); });
    }
}

void StoreLink::pump(int client, int store) {
    std::array<char, 16384> buffer{};
    bool open = true;
    while (open && !stopping_.load()) {
        std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {store, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size() && open; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = fds[i].fd;
            const int to = from == client ? store : client;
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                open = false;
                break;
            }
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
            const bool cut = from == client && holds_commit(bytes) && armed_.exchange(false);
            // A dropped COMMIT: what came before it in these bytes goes on, it does not.
            const std::size_t keep =
                cut && drop_commit_.load() ? bytes.find(commit_message()) : bytes.size();
            open = send_all(to, bytes.data(), keep);
            if (open && cut) {
                // The store has the COMMIT; its answer never reaches the server.
                {
                    const std::lock_guard lock(mutex_);
                    if (refuse_after_cut_.count() > 0)
                        refuse_until_ = std::chrono::steady_clock::now() + refuse_after_cut_;
                }
                ++cuts_;
                ::shutdown(client, SHUT_RDWR);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                open = false;
            }
        }
    }
    ::close(client);
    ::close(store);
}

}  // namespace dz::test
