#pragma once
// Logging in to the store without blocking the thread: PQconnectStartParams,
// then PQconnectPoll for as long as it asks, each wait on the socket bounded by
// the login's deadline (pg_wait.hpp). The one step libpq would still block on,
// looking up a host name, is done first on the blocking pool, and libpq is
// handed the addresses.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "data/pg_pool.hpp"
#include "data/pg_wait.hpp"

namespace dz::data::detail {

using LoginParams = std::vector<std::pair<std::string, std::string>>;

// The parameters with every host name in `host` (or PGHOST) looked up: each
// name becomes one entry per address, `hostaddr` holding the address and
// `host` the name (for the password file, certificate checks and messages),
// with its port repeated when `port` is a list. Unix-socket folders and numeric
// addresses need no lookup and are left empty in `hostaddr`; parameters that
// already name a `hostaddr` are left alone. A name that cannot be looked up is
// left out, its failure kept; when no entry is left, StoreError 08001 says
// why. On a fiber the lookup runs on the blocking pool.
struct HostAddresses {
    LoginParams params;
    std::string failures;  // libpq's text for each name not found, a line each
    std::vector<std::pair<std::string, std::string>> names;  // address, the name it was found for
};
[[nodiscard]] HostAddresses with_host_addresses(const LoginParams& params);

// A new connection, logged in and set non-blocking; StoreError 08001 with
// libpq's text when the login fails, or "timeout expired" after it when
// deadline passes first (the attempt is then abandoned). A looked-up host is
// named in the text as libpq names it when it looks the name up itself.
[[nodiscard]] ConnHandle log_in(const LoginParams& params, Clock::time_point deadline);

}  // namespace dz::data::detail
