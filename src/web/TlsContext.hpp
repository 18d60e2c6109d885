#pragma once
// The HTTPS listener's certificate chain and private key, loaded once into an
// OpenSSL context that speaks TLS 1.2 and later only. Included by HttpServer.cpp
// alone, so OpenSSL stays inside web/.

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "web/HttpServer.hpp"

namespace dz::web {

// Throws dz::Error ("ETLSError") naming the file that cannot be used and why;
// never quotes the key.
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> make_tls_context(
    const TlsOptions& options);

}  // namespace dz::web
