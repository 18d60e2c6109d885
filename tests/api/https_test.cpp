// The opt-in HTTPS listener through the real executable: a self-signed pair
// made by the openssl command, the same answers over TLS as over plain HTTP,
// old protocol versions and plain text refused on the TLS port, and a clear
// start-up error for a certificate or key that cannot be used.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/tls_client.hpp"

namespace {

using dz::test::HttpResponse;
using dz::test::make_tls_pair;
using dz::test::tls_request;
using dz::test::TlsAnswer;

// What must agree between the two listeners: all but the date and the session id.
std::string shape(const HttpResponse& r) {
    std::string text = std::to_string(r.status) + " " + r.reason + "\n";
    for (const auto& [name, value] : r.headers) {
        if (name == "Date") continue;
        // Session ids and the GUIDs of an expired cookie are fresh on every answer.
        static const std::regex fresh(R"(DT[0-9A-F]{32}|\{[0-9A-F-]{36}\})");
        text += name + ": " + std::regex_replace(value, fresh, "<id>") + "\n";
    }
    return text + "\n" + r.body;
}

// Settings with no store behind them: the listeners start without one.
dz::test::IniValues storeless_settings(std::uint16_t port) {
    return {"/nonexistent", "LUMBRA", "/nonexistent", "LUMBRA", std::to_string(port)};
}

class Https : public testing::Test {
  protected:
    void SetUp() override {
        cert_ = process_.folder() / "server.crt";
        key_ = process_.folder() / "server.key";
        make_tls_pair(cert_, key_);
        configure(process_, cert_, key_);
    }

    // Plain HTTP on port_, TLS on tls_port_ with this pair.
    void configure(dz::test::ServerProcess& process, const std::filesystem::path& cert,
                   const std::filesystem::path& key) const {
        process.write_settings(storeless_settings(port_));
        process.set_env("DAZAVUD_TLS_CERT", cert.string());
        process.set_env("DAZAVUD_TLS_KEY", key.string());
        process.set_env("DAZAVUD_TLS_PORT", std::to_string(tls_port_));
    }

    std::uint16_t port_ = dz::test::free_port();
    std::uint16_t tls_port_ = dz::test::free_port();
    dz::test::ServerProcess process_;
    std::filesystem::path cert_;
    std::filesystem::path key_;
};

TEST_F(Https, SameAnswersOverTlsAsOverPlainHttp) {
    process_.start();
    ASSERT_TRUE(process_.wait_for_port(port_)) << process_.transcript();
    ASSERT_TRUE(process_.wait_for_port(tls_port_)) << process_.transcript();
    const dz::test::HeaderList auth = {
        {"Authorization",
         dz::test::basic_authorization(dz::test::kTestHttpUser, dz::test::kTestHttpPassword)}};
    const dz::test::HeaderList wrong = {
        {"Authorization", dz::test::basic_authorization("varentis", "wrong")}};
    struct Case {
        std::string target;
        dz::test::HeaderList headers;
        int status;
    };
    for (const Case& c :
         {Case{"/api", auth, 200}, Case{"/api/nowhere", auth, 404}, Case{"/api", wrong, 401},
          Case{"/api/pedido/situacaomesa/abc", auth, 400}}) {
        dz::test::HttpClient plain(port_);
        const HttpResponse over_http = plain.request("GET", c.target, c.headers);
        const TlsAnswer over_tls = tls_request(tls_port_, c.target, c.headers);
        ASSERT_TRUE(over_tls.handshake_ok) << c.target;
        EXPECT_EQ(over_http.status, c.status) << c.target;
        // The session cookie: never for scripts or other sites' pages, and over
        // HTTPS never sent back over plain HTTP.
        const std::string flags = "; HttpOnly; SameSite=Strict";
        EXPECT_EQ(over_http.has_header("Set-Cookie"), c.status != 404) << c.target;
        if (c.status != 404) {
            EXPECT_TRUE(over_http.header("Set-Cookie").ends_with(flags))
                << over_http.header("Set-Cookie");
            EXPECT_TRUE(over_tls.response.header("Set-Cookie").ends_with(flags + "; Secure"))
                << over_tls.response.header("Set-Cookie");
        }
        HttpResponse tls_as_plain = over_tls.response;
        for (auto& [name, value] : tls_as_plain.headers)
            if (name == "Set-Cookie") value.resize(value.size() - std::string("; Secure").size());
        EXPECT_EQ(shape(tls_as_plain), shape(over_http)) << c.target;
    }
    EXPECT_EQ(process_.stop(), 0);
}

TEST_F(Https, OldProtocolsAndPlainTextAreRefusedOnTheTlsPort) {
    process_.start();
    ASSERT_TRUE(process_.wait_for_port(tls_port_)) << process_.transcript();
    EXPECT_FALSE(tls_request(tls_port_, "/api", {}, TLS1_1_VERSION).handshake_ok);
    EXPECT_FALSE(tls_request(tls_port_, "/api", {}, TLS1_VERSION).handshake_ok);
    EXPECT_TRUE(tls_request(tls_port_, "/api", {}, TLS1_2_VERSION).handshake_ok);

    // Plain HTTP on the TLS port ends the connection without an HTTP answer.
    dz::test::HttpClient confused(tls_port_);
    confused.send_raw("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(confused.read_response(std::chrono::seconds(10)).has_value());
    // And the listener goes on serving.
    EXPECT_EQ(tls_request(tls_port_, "/api", {}).response.status, 401);
    EXPECT_EQ(process_.stop(), 0);
}

TEST_F(Https, UnusableCertificateOrKeyIsAClearStartUpError) {
    struct Case {
        const char* label;
        std::string file_text;  // written over the key (or the certificate)
        bool over_key;
        std::string expected;
    };
    const auto other_key = process_.folder() / "other.key";
    make_tls_pair(process_.folder() / "other.crt", other_key);
    std::ifstream in(other_key);
    const std::string foreign_key((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    for (const Case& c :
         {Case{"garbage key", "not a key\n", true, "ETLSError: Could not use the TLS key file '"},
          Case{"key of another certificate", foreign_key, true, "key values mismatch"},
          Case{"garbage certificate", "nope\n", false,
               "ETLSError: Could not use the TLS certificate file '"}}) {
        dz::test::ServerProcess bad;
        const auto cert = bad.folder() / "server.crt";
        const auto key = bad.folder() / "server.key";
        make_tls_pair(cert, key);
        std::ofstream(c.over_key ? key : cert) << c.file_text;
        configure(bad, cert, key);
        bad.start();
        ASSERT_TRUE(bad.wait_for_output(c.expected)) << c.label << ": " << bad.transcript();
        EXPECT_TRUE(bad.wait_exit().has_value()) << c.label;
        // Nothing was left listening, not even the plain port.
        EXPECT_FALSE(dz::test::port_accepts(port_)) << c.label;
        EXPECT_EQ(bad.output().find("BEGIN"), std::string::npos) << c.label;
    }

    // Half a setting is refused too.
    dz::test::ServerProcess half;
    half.write_settings(storeless_settings(port_));
    half.set_env("DAZAVUD_TLS_CERT", cert_.string());
    half.unset_env("DAZAVUD_TLS_KEY");
    half.start();
    EXPECT_TRUE(half.wait_for_output(
        "ETLSError: DAZAVUD_TLS_CERT and DAZAVUD_TLS_KEY must be set together"))
        << half.transcript();
}

TEST_F(Https, OffByDefault) {
    process_.unset_env("DAZAVUD_TLS_CERT");
    process_.unset_env("DAZAVUD_TLS_KEY");
    process_.start();
    ASSERT_TRUE(process_.wait_for_port(port_)) << process_.transcript();
    EXPECT_FALSE(dz::test::port_accepts(tls_port_));
    EXPECT_EQ(process_.stop(), 0);
}

}  // namespace
