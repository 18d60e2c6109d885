#pragma once
// Runs the real dazavud executable for a test: its own temporary folder with
// a copy (or hard link) of the binary, so ZORVENTIAS.INI beside it belongs to
// the test; its own environment; standard input as a pipe the test writes
// console commands to; standard output and error captured. The process is
// always killed and reaped when the fixture goes away.
//
//   dz::test::ServerProcess server;
//   server.write_settings({.host_server = "/tmp/pg", .database_server = "LUMBRA_ESTOQUE",
//                          .port = std::to_string(port)});
//   server.start();
//   ASSERT_TRUE(server.wait_for_port(port)) << server.transcript();
//   ...
//   EXPECT_EQ(server.stop(), 0);
//
// A test that only talks HTTP to a server on a scratch database uses StoreServer:
//
//   dz::test::StoreServer server(dz::test::PgCluster::instance().fresh_database());
//   ASSERT_TRUE(server.listening()) << server.process().transcript();
//   EXPECT_EQ(server.get("/api").status, 200);

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace dz::test {

// Cipher keys for tests (94 characters of A-Z, 0-9 and one blank). The child
// gets kTestCipherKey unless the test sets DAZAVUD_CIPHER_KEY otherwise.
inline constexpr std::string_view kTestCipherKey =
    "UJZDE8GXD6NCF10EPF91DHODZDOC9IS0J8HT9LGMXG9EDN581U33XTPLPFT "
    "75V2SEH60KVJ50CE9UVW53EFR4EDT2SYWB";
inline constexpr std::string_view kOtherCipherKey =
    "29326ML64LG2TJF8CZ2KA7EDCMPB3U2M7OS5AF3R09FQUO6SBEGZG "
    "SYEBANND4YZ0EMRVFTVA0HIPGAD35L9M26MI0YHZ";

// The HTTP Basic credentials the child is given.
inline constexpr std::string_view kTestHttpUser = "varentis";
inline constexpr std::string_view kTestHttpPassword = "test-http-secret";

// The plain settings of a settings file; the fixture enciphers the first four.
struct IniValues {
    std::string host_server;
    std::string database_server;
    std::string host_dbtirvel;
    std::string database_dbtirvel;
    std::optional<std::string> port;  // nothing: no "PARAM05" line
};

// Settings that aim the store's connection at database db of the test
// cluster, and the local one at the cluster's shared local database.
IniValues cluster_settings(const std::string& db, std::uint16_t port);

// The Authorization header of the child's HTTP credentials.
HeaderList test_user_authorization();

// A TCP port that was free on every local address a moment ago.
std::uint16_t free_port();

// Whether something accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// A machine-wide lock on a fixed port number (a lock file in the temporary
// folder), so tests of different programs that must use the same fixed port
// (8080, 8170) take turns. Blocks until the lock is free.
class PortLock {
  public:
    explicit PortLock(std::uint16_t port);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

  private:
    int fd_ = -1;
};

class ServerProcess {
  public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
    [[nodiscard]] std::filesystem::path binary() const { return folder_ / "dazavud"; }
    [[nodiscard]] std::filesystem::path ini_path() const { return folder_ / "ZORVENTIAS.INI"; }

    // The settings file beside the binary, enciphered with the child's key.
    void write_settings(const IniValues& values);
    void write_ini(std::string_view text);
    [[nodiscard]] std::optional<std::string> read_ini() const;

    // The child's environment: the test's own, plus DAZAVUD_CIPHER_KEY,
    // DAZAVUD_HTTP_USER, DAZAVUD_HTTP_PASSWORD, DAZAVUD_DB_PASSWORD,
    // DAZAVUD_LOCALDB_PASSWORD and DAZAVUD_LOG_DIR (the folder), LC_ALL=pt_BR.UTF-8.
    void set_env(const std::string& name, const std::string& value);
    void unset_env(const std::string& name);
    [[nodiscard]] std::optional<std::string> env(const std::string& name) const;

    // Starts the binary in the folder with these command-line arguments.
    void start(const std::vector<std::string>& args = {});
    // write_settings, start, then wait_for_port: true once the port accepts.
    bool start_listening(const IniValues& values, std::uint16_t port);

    void write_stdin(std::string_view text);
    void send_line(std::string_view line) { write_stdin(std::string(line) + "\n"); }
    void close_stdin();

    // Waits until standard output holds the text (true) or the time is up or
    // the process ended without it (false).
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits until 127.0.0.1:port accepts a connection.
    bool wait_for_port(std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The exit status (128 + signal number when killed), or nothing while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    [[nodiscard]] bool running();

    // "quit" on the console, then SIGTERM, then SIGKILL; the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    void kill_now();

    // Everything read so far; complete once the process has ended.
    [[nodiscard]] std::string output() const;
    [[nodiscard]] std::string errors() const;
    // Standard output, then standard error: what a failed assertion shows.
    [[nodiscard]] std::string transcript() const { return output() + errors(); }
    // The server log beside the executable (dazavud.log); empty before it exists.
    [[nodiscard]] std::string log() const;
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  private:
    void reader_loop(int out_fd, int err_fd);
    void join_reader();

    std::filesystem::path folder_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdin_fd_ = -1;
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    bool streams_closed_ = false;
};

// The executable serving one database of the test cluster on a free port,
// talked to over HTTP as the test user.
class StoreServer {
  public:
    // Starts at once, the child's environment first extended by env.
    explicit StoreServer(const std::string& db, const std::map<std::string, std::string>& env = {});

    [[nodiscard]] bool listening() const noexcept { return listening_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] ServerProcess& process() noexcept { return process_; }

    // One request on a new connection, with the test user's credentials.
    HttpResponse request(std::string_view method, std::string_view target, HeaderList headers = {},
                         std::string_view body = {});
    HttpResponse get(std::string_view target) { return request("GET", target); }

  private:
    std::uint16_t port_;
    ServerProcess process_;
    bool listening_ = false;
};

}  // namespace dz::test
