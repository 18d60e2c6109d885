// Logging in to the store without blocking: a store that takes the connection
// but never answers ends the login at its deadline while the fiber's thread
// serves others, and a host name is looked up before libpq sees it, every
// address and host of the list tried in order.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "data/UPoolConnection.hpp"
#include "data/pg_pool.hpp"
#include "support/child_process.hpp"
#include "support/fiber_thread.hpp"
#include "support/param_name.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"

namespace dz::data {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefinition = "CONEXAO_DE_TESTE_LOGIN";
constexpr const char* kPassword = "segredo-nao-mostrar";

enum class On { fiber, thread };

// Registers kDefinition on the given hosts and ports (libpq's lists).
void register_store(const std::string& hosts, const std::string& ports,
                    std::chrono::milliseconds connect_timeout, const std::string& db = "postgres") {
    detail::Definition def;
    def.name = std::string(kDefinition);
    def.params = {{"host", hosts},         {"port", ports},
                  {"dbname", db},          {"user", test::PgCluster::role()},
                  {"password", kPassword}, {"sslmode", "disable"}};
    def.connect_timeout = connect_timeout;
    detail::register_definition(std::move(def));
}

// What a login ended with: the StoreError's SQLSTATE and text ("" for none),
// and how long it took.
struct Outcome {
    std::string sqlstate;
    std::string text;
    Clock::duration took{};
    bool loop_responsive = true;  // on a fiber: its thread took every turn asked meanwhile
};

// Runs one lease of kDefinition (within: its own deadline, 0 for the
// definition's) and a trivial statement, on a fiber or a plain thread. On a
// fiber, another fiber of the same thread reads the test store meanwhile, and
// the thread is asked for a turn again and again until the login ends.
Outcome lease(On on, std::chrono::milliseconds within = 0ms) {
    Outcome outcome;
    const auto body = [&outcome, within] {
        const auto start = Clock::now();
        try {
            Connection conn(kDefinition, within);
            EXPECT_EQ(conn.query("select 1").as_int(0, 0), 1);
        } catch (const StoreError& e) {
            outcome.sqlstate = e.sqlstate();
            outcome.text = e.what();
        }
        outcome.took = Clock::now() - start;
    };
    if (on == On::thread) {
        std::thread(body).join();
        return outcome;
    }
    test::FiberThread loop;
    auto login = loop.run(body);
    auto other =
        loop.run([] { EXPECT_EQ(read(kConexaoLumbraEstoque, "select 2").as_int(0, 0), 2); });
    while (login.wait_for(0ms) != std::future_status::ready) {
        if (!loop.responsive(500ms)) outcome.loop_responsive = false;
        std::this_thread::sleep_for(50ms);
    }
    login.get();
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    return outcome;
}

class StoreLogin : public test::ScratchStoreTest {};

// --- a store that never answers the login -----------------------------------

struct SilentCase {
    const char* name;
    On on;
    const char* host;
    std::chrono::milliseconds within;  // the lease's own deadline; 0: the definition's
    const char* named_as;              // how the text names the server
};

class SilentStore : public StoreLogin, public testing::WithParamInterface<SilentCase> {};

// A listener that takes the connection and never reads a byte: libpq's
// startup packet is never answered.
TEST_P(SilentStore, LoginEndsAtItsDeadlineWithTheConnectError) {
    const SilentCase& c = GetParam();
    test::PrinterCapture silent(test::PrinterCapture::Mode::stall);
    const std::string port = std::to_string(silent.port());
    constexpr auto kConnectTimeout = 1000ms;
    register_store(c.host, port, kConnectTimeout);
    const Outcome outcome = lease(c.on, c.within);
    EXPECT_EQ(outcome.sqlstate, "08001");
    EXPECT_NE(outcome.text.find("server at " + std::string(c.named_as) + ", port " + port +
                                " failed: timeout expired"),
              std::string::npos)
        << outcome.text;
    EXPECT_EQ(outcome.text.find(kPassword), std::string::npos) << outcome.text;
    const auto deadline = c.within > 0ms ? c.within : kConnectTimeout;
    EXPECT_GE(outcome.took, deadline - 20ms);
    EXPECT_LT(outcome.took, deadline + 2s);
    EXPECT_TRUE(outcome.loop_responsive);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentStore,
    testing::Values(
        SilentCase{"fiber", On::fiber, "127.0.0.1", 0ms, "\"127.0.0.1\""},
        SilentCase{"thread", On::thread, "127.0.0.1", 0ms, "\"127.0.0.1\""},
        SilentCase{"fiber_name", On::fiber, "localhost", 0ms, "\"localhost\" (127.0.0.1)"},
        // The operation's own time ends the login before connect_timeout.
        SilentCase{"fiber_operation_deadline", On::fiber, "127.0.0.1", 300ms, "\"127.0.0.1\""},
        SilentCase{"thread_operation_deadline", On::thread, "127.0.0.1", 300ms, "\"127.0.0.1\""}),
    [](const auto& row) { return std::string(row.param.name); });

// --- host names -------------------------------------------------------------

// The test store on a loopback TCP port: socat hands each connection to the
// cluster's Unix socket.
class TcpToStore {
  public:
    TcpToStore() : port_(test::PrinterCapture::closed_port()) {
        pid_ = test::spawn(
            {"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
             "UNIX-CONNECT:" + test::PgCluster::instance().socket_dir() + "/.s.PGSQL.5432"});
        for (int i = 0; i < 250 && pid_ > 0 && !listening(); ++i) std::this_thread::sleep_for(20ms);
    }
    ~TcpToStore() { test::terminate(pid_); }
    TcpToStore(const TcpToStore&) = delete;
    TcpToStore& operator=(const TcpToStore&) = delete;

    [[nodiscard]] bool listening() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

struct NameCase {
    const char* hosts;
    const char* ports;    // {P}: the store's TCP port, {C}: a port nobody listens on
    const char* failure;  // nullptr: the lease connects; else a part of its text
};

class HostNames : public StoreLogin,
                  public testing::WithParamInterface<std::tuple<NameCase, On>> {};

std::string with_ports(std::string text, std::uint16_t store, std::uint16_t closed) {
    for (const auto& [mark, port] : {std::pair{"{P}", store}, std::pair{"{C}", closed}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, 3, std::to_string(port));
        }
    }
    return text;
}

TEST_P(HostNames, AreLookedUpAndEveryAddressTriedInOrder) {
    const auto& [c, on] = GetParam();
    TcpToStore store;
    ASSERT_TRUE(store.listening());
    const std::uint16_t closed = test::PrinterCapture::closed_port();
    register_store(c.hosts, with_ports(c.ports, store.port(), closed), 3s, db_);
    const Outcome outcome = lease(on);
    EXPECT_TRUE(outcome.loop_responsive);
    if (c.failure == nullptr) {
        EXPECT_EQ(outcome.sqlstate, "") << outcome.text;
        return;
    }
    EXPECT_EQ(outcome.sqlstate, "08001");
    EXPECT_NE(outcome.text.find(with_ports(c.failure, store.port(), closed)), std::string::npos)
        << outcome.text;
    EXPECT_EQ(outcome.text.find(kPassword), std::string::npos) << outcome.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostNames,
    testing::Combine(
        testing::Values(NameCase{"localhost", "{P}", nullptr},
                        // A refused host, then the next one on its own port.
                        NameCase{"localhost,localhost", "{C},{P}", nullptr},
                        // A name that is not found is left out; the next host serves.
                        NameCase{"nao-existe.invalid,localhost", "{P}", nullptr},
                        // A Unix-socket folder with no server beside a name that serves.
                        NameCase{"/nao-existe,localhost", "{P}", nullptr},
                        NameCase{"nao-existe.invalid", "{P}",
                                 "could not translate host name \"nao-existe.invalid\" to address"},
                        NameCase{
                            "localhost", "{C}",
                            "connection to server at \"localhost\" (127.0.0.1), port {C} failed: "
                            "Connection refused"}),
        testing::Values(On::fiber, On::thread)),
    [](const auto& row) {
        const NameCase& c = std::get<0>(row.param);
        return test::row_name(row.index, std::string(c.hosts) + "_" + c.ports) +
               (std::get<1>(row.param) == On::fiber ? "_fiber" : "_thread");
    });

}  // namespace
}  // namespace dz::data
