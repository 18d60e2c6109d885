/*
 * Builds the server-side TLS context that connections share. Protocol limits, cipher suites and
 * the password callback are set first, then the certificate chain and the private key are loaded
 * and checked against each other. Each file problem is thrown as an ETLSError naming the file, so
 * the caller gets either a context with a matching pair or an exception.
 */
#include "web/TlsContext.hpp"

#include <openssl/ssl.h>

#include <string>

#include "common/error.hpp"

namespace dz::web {

namespace ssl = boost::asio::ssl;

namespace {

// Marked noreturn because it ends in a throw: code after a call to it runs only when loading
// succeeded.
[[noreturn]] void refuse(const std::string& what, const std::string& path,
                         const boost::system::error_code& ec) {
    throw Error("ETLSError",
                "Could not use the TLS " + what + " file '" + path + "': " + ec.message());
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_context(const TlsOptions& options) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                         ssl::context::single_dh_use);
    // Sets the floor through OpenSSL itself, in addition to the options above; the call returns 1
    // on success.
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        throw Error("ETLSError", "This OpenSSL cannot be limited to TLS 1.2 and later");
    }
    // TLS 1.2 suites with forward secrecy and AEAD only; TLS 1.3 keeps OpenSSL's own.
    SSL_CTX_set_cipher_list(context->native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL");
    // A key with a passphrase must fail at start-up, not wait for a prompt on the console.
    context->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });

    boost::system::error_code ec;
    // The error_code overload does not throw, which lets refuse() add the file's path to the
    // message.
    context->use_certificate_chain_file(options.certificate_file, ec);
    if (ec) refuse("certificate", options.certificate_file, ec);
    // The password callback has to be in place by now, since OpenSSL asks for a passphrase while
    // reading the key.
    context->use_private_key_file(options.key_file, ssl::context::pem, ec);
    if (ec) refuse("key", options.key_file, ec);
    // Each file can be valid alone and still belong to a different pair; checking here reports
    // that at start-up instead of during handshakes.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        throw Error("ETLSError", "The TLS key file '" + options.key_file +
                                     "' does not belong to the certificate in '" +
                                     options.certificate_file + "'");
    }
    return context;
}

}  // namespace dz::web
