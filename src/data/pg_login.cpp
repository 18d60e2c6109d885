#include "data/pg_login.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/blocking.hpp"
#include "common/env.hpp"
#include "common/error.hpp"

namespace dz::data::detail {
namespace {

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
        const auto comma = text.find(',');
        items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ',';
        text += items[i];
    }
    return text;
}

// What libpq would look up itself: not a Unix-socket folder (a path, or an
// abstract socket's "@name"), not empty (the default socket), not an address.
bool is_host_name(const std::string& host) {
    if (host.empty() || host.front() == '/' || host.front() == '@') return false;
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) != 1 &&
           inet_pton(AF_INET6, host.c_str(), address) != 1;
}

struct Lookup {
    std::vector<std::string> addresses;  // numeric, in the resolver's order
    std::string failure;                 // as libpq words it
};

Lookup look_up(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    Lookup lookup;
    if (status != 0) {
        lookup.failure =
            "could not translate host name \"" + name + "\" to address: " + ::gai_strerror(status);
        return lookup;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        // Numeric, with an IPv6 scope kept ("fe80::1%eth0").
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        if (std::find(lookup.addresses.begin(), lookup.addresses.end(), text) ==
            lookup.addresses.end()) {
            lookup.addresses.emplace_back(text);
        }
    }
    if (lookup.addresses.empty()) {
        lookup.failure = "could not translate host name \"" + name + "\" to address";
    }
    return lookup;
}

const std::string* find_value(const LoginParams& params, std::string_view key) {
    for (const auto& [name, value] : params) {
        if (name == key) return &value;
    }
    return nullptr;
}

void set_value(LoginParams& params, const char* key, std::string value) {
    for (auto& [name, old] : params) {
        if (name == key) {
            old = std::move(value);
            return;
        }
    }
    params.emplace_back(key, std::move(value));
}

std::string trimmed(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

std::string error_text(const PGconn* conn) {
    std::string message = trimmed(conn ? PQerrorMessage(conn) : "out of memory");
    return message.empty() ? "connection to the store failed" : message;
}

}  // namespace

HostAddresses with_host_addresses(const LoginParams& params) {
    HostAddresses out{params, {}, {}};
    if (find_value(params, "hostaddr") != nullptr) return out;
    const std::string* host_param = find_value(params, "host");
    const std::vector<std::string> hosts =
        split_list(host_param ? *host_param : env_text("PGHOST"));
    if (std::none_of(hosts.begin(), hosts.end(), is_host_name)) return out;
    const std::string* port_param = find_value(params, "port");
    const std::vector<std::string> ports =
        split_list(port_param ? *port_param : env_text("PGPORT"));
    // A port list that does not pair with the hosts is libpq's to refuse.
    const bool port_per_host = ports.size() > 1;
    if (port_per_host && ports.size() != hosts.size()) return out;

    std::vector<Lookup> lookups(hosts.size());
    blocking::run([&] {
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (is_host_name(hosts[i])) lookups[i] = look_up(hosts[i]);
        }
    });
    std::vector<std::string> host_list;
    std::vector<std::string> address_list;
    std::vector<std::string> port_list;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& port = port_per_host ? ports[i] : ports.front();
        if (!is_host_name(hosts[i])) {
            host_list.push_back(hosts[i]);
            address_list.emplace_back();  // empty: libpq takes the host as it stands
            port_list.push_back(port);
            continue;
        }
        if (!lookups[i].failure.empty()) {
            out.failures += lookups[i].failure + "\n";
            continue;
        }
        for (const auto& address : lookups[i].addresses) {
            host_list.push_back(hosts[i]);
            address_list.push_back(address);
            port_list.push_back(port);
            out.names.emplace_back(address, hosts[i]);
        }
    }
    if (host_list.empty()) throw StoreError(trimmed(out.failures), "08001");
    set_value(out.params, "host", joined(host_list));
    set_value(out.params, "hostaddr", joined(address_list));
    if (port_per_host) set_value(out.params, "port", joined(port_list));
    return out;
}

namespace {

// Given a hostaddr, libpq names only the address ("connection to server at
// \"127.0.0.1\", port ..."); it names a host it looked up itself with the
// address after it, which is what an operator reads the text for.
std::string with_host_names(std::string text, const HostAddresses& hosts) {
    for (const auto& [address, name] : hosts.names) {
        const std::string bare = "server at \"" + address + "\", port";
        const std::string named = "server at \"" + name + "\" (" + address + "), port";
        for (auto at = text.find(bare); at != std::string::npos;
             at = text.find(bare, at + named.size())) {
            text.replace(at, bare.size(), named);
        }
    }
    return text;
}

}  // namespace

ConnHandle log_in(const LoginParams& definition_params, Clock::time_point deadline) {
    const HostAddresses hosts = with_host_addresses(definition_params);
    const LoginParams& params = hosts.params;
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    keywords.reserve(params.size() + 1);
    values.reserve(params.size() + 1);
    for (const auto& [key, value] : params) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // libpq's text names hosts, addresses and the database, never the password.
    const auto failed = [&](const PGconn* conn, std::string_view after = {}) {
        std::string text = conn ? PQerrorMessage(conn) : "";
        text += after;
        text = trimmed(std::move(text));
        if (text.empty()) text = error_text(conn);
        return StoreError(hosts.failures + with_host_names(std::move(text), hosts), "08001");
    };

    ConnHandle conn(PQconnectStartParams(keywords.data(), values.data(), 0));
    if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) throw failed(conn.get());
    // Before the first PQconnectPoll the socket is waited on as if it had
    // asked for writing: the connect() libpq started must complete.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) throw failed(conn.get());
        if (state == PGRES_POLLING_READING || state == PGRES_POLLING_WRITING) {
            // A new socket each time libpq moves on to the next address.
            const int fd = PQsocket(conn.get());
            if (fd < 0) throw failed(conn.get());
            const Ready ready = state == PGRES_POLLING_READING ? Ready::read : Ready::write;
            if (!wait_socket(fd, ready, deadline)) {
                // As libpq's own connect_timeout words it, after the address it was on.
                throw failed(conn.get(), "timeout expired");
            }
        }
        state = PQconnectPoll(conn.get());
    }
    // Every round trip is sent and read without blocking (UPoolConnection.cpp).
    if (PQsetnonblocking(conn.get(), 1) != 0) throw failed(conn.get());
    return conn;
}

}  // namespace dz::data::detail
