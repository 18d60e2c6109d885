// Start-up of the real executable: the settings file, the dialog path, the
// port, the start-up error line and the exit status.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "data/UFuncoes.hpp"
#include "host/uConfigurarConexaoINI.hpp"
#include "support/param_name.hpp"
#include "support/server_process.hpp"

namespace {

using dz::test::IniValues;
using dz::test::ServerProcess;
using namespace std::chrono_literals;

// A listening socket on every IPv4 address: the port is taken.
class PortHolder {
  public:
    // Failures are not thrown but kept in ok_, so a caller must ask ok() before it relies on the
    // port being held.
    explicit PortHolder(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as servers do
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        // The checks stop at the first failure. Listening matters as well as binding: on Linux,
        // SO_REUSEADDR lets another socket bind the same port until one of them listens.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~PortHolder() {
        // A failed socket call leaves a negative number, which is not a descriptor to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is ruled out because two objects would close the same descriptor.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    [[nodiscard]] bool ok() const noexcept { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// Tests that must use a fixed port take turns on it, and skip when a program
// outside the tests holds it.
#define LOCK_FIXED_PORT(lock, port)                                           \
    const dz::test::PortLock lock(port);                                      \
    if (dz::test::port_accepts(port) || !PortHolder(port).ok()) {             \
        GTEST_SKIP() << "port " << (port) << " is in use by another program"; \
    }

IniValues settings_on(std::uint16_t port) {
    // The order is first host, first database, second host, second database, port. The port is
    // optional text, so a test can replace it with something that is no number or remove it.
    return {"/tmp/no-such-store", "LUMBRA_ESTOQUE", "", "DBTIRVELLOC", std::to_string(port)};
}

std::string key_value(const std::string& ini, std::string_view key) {
    // The marker keeps a missing key apart from an empty one; a test that expects "" for PARAM03
    // would otherwise pass without the line.
    return dz::host::ini::read_value(ini, "APPSRV", key).value_or("<absent>");
}

TEST(Startup, ListensOnThePortOfTheSettingsFile) {
    const auto port = dz::test::free_port();
    ServerProcess server;
    // The same port goes into the settings and into the wait, so success shows that the server
    // took it from the file.
    ASSERT_TRUE(server.start_listening(settings_on(port), port)) << server.transcript();
    EXPECT_TRUE(
        server.wait_for_output("#> Starting server on port " + std::to_string(port) + "..."));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("#> Shutting down..."), std::string::npos) << server.output();
}

TEST(Startup, DialogWritesTheFileAndTheNextStartListensOn8170) {
    // The macro declares a lock that lives to the end of the test, while its probing PortHolder is
    // gone before the server starts. It must stand directly in the test body, since the skip
    // returns from the enclosing function. Both ports are claimed up front: the first run listens
    // on 8080 and the next on 8170.
    LOCK_FIXED_PORT(lock8080, 8080)
    LOCK_FIXED_PORT(lock8170, 8170)
    ServerProcess server;
    server.start();
    // Four answers and a confirmation: host, database, two blank lines for the second pair, then
    // S. The blank third answer becomes the empty PARAM03, and the database name is stored in
    // capitals.
    server.write_stdin("db.example\nlumbra_estoque\n\n\nS\n");
    // One command ("start" on 8080, the port is still empty) then "exit",
    // without reading more input: standard input stays open.
    const auto status = server.wait_exit(20s);
    ASSERT_TRUE(status) << server.output();
    EXPECT_EQ(*status, 0) << server.errors();
    const std::string out = server.output();
    // Each line has to appear somewhere in the output; their order is not checked here.
    for (const std::string_view line :
         {dz::host::kMsgSistemaSeraFechado, std::string_view("#> Starting server on port 8080..."),
          std::string_view("#> done!"), std::string_view("#> Stop listening..."),
          std::string_view("#> Shutting down...")}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    }
    EXPECT_EQ(out.find("-> "), std::string::npos) << "no prompt: " << out;

    const auto ini = server.read_ini();
    ASSERT_TRUE(ini);
    EXPECT_EQ(key_value(*ini, "PARAM05"), "8170");
    // The test deciphers in its own process, which therefore needs the key installed too.
    dz::data::install_cipher_key(dz::test::kTestCipherKey);
    EXPECT_EQ(dz::data::CifrarTexto("D", key_value(*ini, "PARAM01")), "db.example");
    EXPECT_EQ(dz::data::CifrarTexto("D", key_value(*ini, "PARAM02")), "LUMBRA_ESTOQUE");
    EXPECT_EQ(key_value(*ini, "PARAM03"), "");
    struct stat st {};
    ASSERT_EQ(::stat(server.ini_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);

    ServerProcess next;
    // The second process starts with the file the dialog produced and gets no input, so reaching
    // port 8170 shows that the file alone is enough.
    next.write_ini(*ini);
    next.start();
    ASSERT_TRUE(next.wait_for_port(8170)) << next.transcript();
    EXPECT_EQ(next.stop(), 0);
}

TEST(Startup, WithoutPortKeyListensOn8080) {
    LOCK_FIXED_PORT(lock8080, 8080)
    ServerProcess server;
    auto values = settings_on(0);
    // Removes the port from the values; leaving it would write the 0 passed above as a setting.
    values.port.reset();
    ASSERT_TRUE(server.start_listening(values, 8080)) << server.transcript();
    EXPECT_TRUE(server.wait_for_output("#> Starting server on port 8080..."));
    EXPECT_EQ(server.stop(), 0);
}

TEST(Startup, CancelledDialogWritesNothingAndRunsOneCommand) {
    ServerProcess server;
    server.start({"version"});  // the one command, so no port is needed
    server.write_stdin("db.example\n");
    server.close_stdin();  // the end of input cancels the dialog
    const auto status = server.wait_exit(20s);
    // An empty status means that the process did not end within the 20 seconds, so this check must
    // come before the dereference.
    ASSERT_TRUE(status) << server.output();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(server.read_ini()) << "no file after a cancel";
    const std::string out = server.output();
    EXPECT_EQ(out.find(dz::host::kMsgSistemaSeraFechado), std::string::npos) << out;
    // Searched as one piece, so nothing may be printed between the version and the two closing
    // lines.
    EXPECT_NE(out.find("#> 3.2.3-radium-beta\n#> Stop listening...\n#> Shutting down..."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
}

TEST(Startup, DialogChecksThroughTheConsole) {
    ServerProcess server;
    server.start({"version"});
    // Empty server address, then an empty database: each is asked again.
    server.write_stdin("\n\n\n\nS\n10.1.1.1\nS\nvendas\nS\n");
    const auto status = server.wait_exit(20s);
    ASSERT_TRUE(status) << server.output();
    EXPECT_EQ(*status, 0);
    const std::string out = server.output();
    const auto ip = out.find("Informe o IP do Servidor!\n");
    const auto db = out.find("Informe o DataBase !\n");
    ASSERT_NE(ip, std::string::npos) << out;
    ASSERT_NE(db, std::string::npos) << out;
    EXPECT_LT(ip, db);
    const auto ini = server.read_ini();
    ASSERT_TRUE(ini);
    dz::data::install_cipher_key(dz::test::kTestCipherKey);
    EXPECT_EQ(dz::data::CifrarTexto("D", key_value(*ini, "PARAM01")), "10.1.1.1");
    // The answer was typed as vendas and is stored in capitals.
    EXPECT_EQ(dz::data::CifrarTexto("D", key_value(*ini, "PARAM02")), "VENDAS");
}

struct PortCase {
    // Written to the settings file as it stands, without passing through a number first.
    const char* setting;
    const char* line;
};

class StartupBadPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(StartupBadPortTest, IsReportedAsAConversionErrorWithStatus0) {
    ServerProcess server;
    auto values = settings_on(0);
    values.port = GetParam().setting;
    server.write_settings(values);
    server.start();
    const auto status = server.wait_exit(20s);
    ASSERT_TRUE(status) << server.output();
    EXPECT_EQ(*status, 0) << server.errors();
    // The added line end makes the message close the line, so extra text after it would fail the
    // test.
    EXPECT_NE(server.output().find(std::string(GetParam().line) + "\n"), std::string::npos)
        << server.output();
    // The HTTP server is never created.
    EXPECT_EQ(server.output().find("DMVCFramework"), std::string::npos) << server.output();
}

// Two messages are kept apart. 80a, "8 0" and a lone minus sign are not integers; 70000 and -1 are
// integers outside 0 to 65535. The value of twenty nines does not fit in 64 bits, yet it must be
// reported as out of range and not as malformed. Test names take the row index as well, because
// settings such as "-" have no characters that a test name allows.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupBadPortTest,
    testing::Values(
        PortCase{"80a", "EConvertError: '80a' is not a valid integer value"},
        PortCase{"8 0", "EConvertError: '8 0' is not a valid integer value"},
        PortCase{"-", "EConvertError: '-' is not a valid integer value"},
        PortCase{"70000", "EConvertError: '70000' is not a valid port number (0 to 65535)"},
        PortCase{"-1", "EConvertError: '-1' is not a valid port number (0 to 65535)"},
        PortCase{"99999999999999999999",
                 "EConvertError: '99999999999999999999' is not a valid port number (0 to 65535)"}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.setting); });

TEST(Startup, PortInUseIsReportedWithStatus0) {
    const auto port = dz::test::free_port();
    // Lives to the end of the test, so the port stays taken for the whole run of the server.
    const PortHolder holder(port);
    ASSERT_TRUE(holder.ok());
    ServerProcess server;
    server.write_settings(settings_on(port));
    server.start();
    const auto status = server.wait_exit(20s);
    ASSERT_TRUE(status) << server.output();
    EXPECT_EQ(*status, 0) << server.errors();
    const std::string out = server.output();
    const std::string starting = "#> Starting server on port " + std::to_string(port) + "...\n";
    const auto at = out.find(starting);
    ASSERT_NE(at, std::string::npos) << out;
    // The next line is the error line: "Kind: message".
    const std::string rest = out.substr(at + starting.size());
    EXPECT_TRUE(rest.rfind("ESocketError: ", 0) == 0) << rest;
    EXPECT_EQ(rest.find("#> done!"), std::string::npos) << rest;
}

TEST(Startup, InvalidCiphertextEndsWithStatus1) {
    ServerProcess server;
    server.write_ini("[APPSRV]\nPARAM01=ZZ\nPARAM05=8170\n");
    server.start();
    const auto status = server.wait_exit(20s);
    ASSERT_TRUE(status);
    // Unlike a bad port, which is reported on standard output with status 0, a bad ciphertext goes
    // to standard error with status 1.
    EXPECT_EQ(*status, 1);
    EXPECT_NE(server.errors().find("EConvertError: 'ZZ' is not a valid hexadecimal number"),
              std::string::npos)
        << server.errors();
    EXPECT_EQ(server.output().find("DMVCFramework"), std::string::npos) << server.output();
}

struct KeyCase {
    const char* name;
    // std::nullopt removes the variable from the environment, while "" sets it to empty text; both
    // must be refused.
    std::optional<std::string> value;
};

class StartupCipherKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(StartupCipherKeyTest, MissingOrMalformedEndsWithStatus1) {
    ServerProcess server;
    if (GetParam().value) {
        server.set_env("DAZAVUD_CIPHER_KEY", *GetParam().value);
    } else {
        server.unset_env("DAZAVUD_CIPHER_KEY");
    }
    server.start();  // no settings file: the key is checked before the dialog
    const auto status = server.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(server.errors().find("DAZAVUD_CIPHER_KEY"), std::string::npos) << server.errors();
    // The empty key is left out because a search for empty text succeeds at position 0 and would
    // fail the check below.
    if (GetParam().value && !GetParam().value->empty()) {
        EXPECT_EQ(server.errors().find(*GetParam().value), std::string::npos)
            << "the key is never shown";
    }
    // Compared with empty text, so not even the first question of the dialog may have been
    // printed.
    EXPECT_EQ(server.output(), "");
    EXPECT_FALSE(server.read_ini());
}

// The bad keys differ in kind: one is cut to 93 characters, one has its first character replaced
// by a small u, and one has 94 characters but no blank among them.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupCipherKeyTest,
    testing::Values(KeyCase{"missing", std::nullopt}, KeyCase{"empty", ""},
                    KeyCase{"short", std::string(dz::test::kTestCipherKey).substr(0, 93)},
                    KeyCase{"lower_case", "u" + std::string(dz::test::kTestCipherKey).substr(1)},
                    KeyCase{"no_blank", std::string(94, 'K')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
