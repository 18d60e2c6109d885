#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

namespace dz::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;

void make_tls_pair(const std::filesystem::path& cert, const std::filesystem::path& key) {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TlsAnswer tls_request(std::uint16_t port, const std::string& target, const HeaderList& headers,
                      int max_version) {
    asio::io_context ioc;
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);  // self-signed: trust is not what the tests check
    if (max_version != 0) {
        SSL_CTX_set_min_proto_version(context.native_handle(), 0);
        SSL_CTX_set_max_proto_version(context.native_handle(), max_version);
        SSL_CTX_set_security_level(context.native_handle(), 0);
    }
    ssl::stream<asio::ip::tcp::socket> stream(ioc, context);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    TlsAnswer answer;
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return answer;
    answer.handshake_ok = true;
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) request.set(name, value);
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    answer.response.status = static_cast<int>(response.result_int());
    answer.response.reason = std::string(response.reason());
    for (const auto& field : response) {
        answer.response.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
    }
    answer.response.body = response.body();
    stream.shutdown(ec);
    return answer;
}

}  // namespace dz::test
