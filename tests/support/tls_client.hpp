#pragma once
// The HTTPS side of loopback tests: a self-signed pair made by the openssl
// command, as the README tells an operator to make one, and one request over
// TLS with Boost.Asio's own client.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/http_client.hpp"

namespace dz::test {

// A self-signed certificate for CN localhost and its key (a failed assertion
// when openssl fails).
void make_tls_pair(const std::filesystem::path& cert, const std::filesystem::path& key);

struct TlsAnswer {
    bool handshake_ok = false;
    HttpResponse response;
};

// One GET over TLS to 127.0.0.1:port with Host localhost, trusting any
// certificate; max_version limits the protocol the client offers (0: any).
TlsAnswer tls_request(std::uint16_t port, const std::string& target, const HeaderList& headers,
                      int max_version = 0);

}  // namespace dz::test
