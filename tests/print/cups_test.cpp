// Raw jobs through a private CUPS scheduler: its configuration in a temporary
// folder, its own loopback port, and a queue that forwards to a capture printer.

#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "print/pos_printer.hpp"
#include "support/child_process.hpp"
#include "support/printer_capture.hpp"
#include "support/scoped_env.hpp"

namespace dz::print {
namespace {

using namespace std::chrono_literals;
using dz::test::PrinterCapture;
namespace fs = std::filesystem;

// Runs one cupsd for the whole suite and sends tickets to it through print_ticket, comparing what
// comes out at the far end with bytes encoded directly. A job goes from print_ticket to the
// scheduler, then through the queue's socket backend to the port of the capture printer. The
// folder, process, server address and capture are static and made once in start(), which returns
// an empty text on success or the reason why every test is skipped.
const std::vector<std::string> kTicket = {
    "<ce><n>CONFERENCIA DA MESA Nº. 4</N></ce>", "</linha_simples>",
    "Total..................................: 10,00", "</corte_total>"};

using dz::test::run;

// A plain connect to loopback, used as a readiness probe. It sends nothing and closes its socket
// whatever the outcome.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class PrivateCups : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { skip_reason_ = start(); }

    static void TearDownTestSuite() {
        // The scheduler stops first because its spool and logs are in the folder. The folder test
        // matters when start() gave up before making one.
        dz::test::terminate(pid_);
        if (!dir_.empty()) fs::remove_all(dir_);
        printer_.reset();
    }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so neither the environment nor the libcups setting is
        // touched and the test body does not run.
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        cups_server_.emplace("CUPS_SERVER", server_);
        // libcups keeps its server per thread and may have read CUPS_SERVER already, so the
        // calling thread is told directly as well.
        cupsSetServer(server_.c_str());
    }

    static std::string start() {
        if (run({"sh", "-c", "command -v cupsd >/dev/null && command -v lpadmin >/dev/null"}) !=
            0) {
            return "cupsd or lpadmin is not installed";
        }
        std::string pattern = (fs::temp_directory_path() / "dz-cups-XXXXXX").string();
        // mkdtemp writes the final name into pattern itself. dir_ is set only after it succeeds,
        // so teardown never removes a folder that was not made here.
        if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
        dir_ = pattern;
        // The backends run as the lp user and must reach the spool below.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        for (const char* sub : {"spool", "cache", "state", "log"}) fs::create_directory(dir_ / sub);
        const std::uint16_t port = PrinterCapture::closed_port();
        // The Listen line, both lpadmin calls and the tests' client setting all use this one text,
        // so they cannot drift apart.
        server_ = "127.0.0.1:" + std::to_string(port);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // cupsd reads it. The open policy lets lpadmin add a queue without a login.
        std::ofstream(dir_ / "cupsd.conf")
            << "Listen " << server_ << "\n"
            << "LogLevel warn\nWebInterface No\nBrowsing No\n"
            << "DefaultAuthType None\n"
            << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            << "<Policy default>\n  <Limit All>\n    Order allow,deny\n"
            << "    Allow all\n  </Limit>\n</Policy>\n";
        const std::string d = dir_.string();
        std::ofstream(dir_ / "cups-files.conf")
            << "ServerRoot " << d << "\nRequestRoot " << d << "/spool\n"
            << "CacheDir " << d << "/cache\nStateDir " << d << "/state\n"
            << "TempDir " << d << "/spool\nErrorLog " << d << "/log/error_log\n"
            << "AccessLog " << d << "/log/access_log\n"
            << "PageLog " << d << "/log/page_log\n";
        const std::string conf = d + "/cupsd.conf";
        const std::string files = d + "/cups-files.conf";
        // With -f cupsd stays in the foreground, so pid_ is the scheduler itself and terminate()
        // reaches it.
        pid_ = dz::test::spawn({"cupsd", "-f", "-c", conf, "-s", files});
        if (pid_ < 0) return "cupsd cannot be started";
        // Up to 100 probes 50 ms apart, about five seconds; the probe after the loop decides.
        for (int i = 0; i < 100 && !accepts_connections(port); ++i)
            std::this_thread::sleep_for(50ms);
        if (!accepts_connections(port))
            return "the private cupsd did not start listening (see " + d + "/log)";
        // Made before the queue, because the queue's device URI needs its port.
        printer_ = std::make_unique<PrinterCapture>();
        const std::string uri = "socket://127.0.0.1:" + std::to_string(printer_->port());
        // The trailing -E enables the queue and makes it accept jobs. The second call makes it the
        // server's default, which the "*" port relies on.
        if (run({"lpadmin", "-h", server_, "-p", "capture", "-v", uri, "-E"}) != 0 ||
            run({"lpadmin", "-h", server_, "-d", "capture"}) != 0) {
            return "lpadmin could not create the capture queue";
        }
        return {};
    }

    static inline fs::path dir_;
    static inline pid_t pid_ = -1;
    static inline std::string server_;
    static inline std::string skip_reason_;
    static inline std::unique_ptr<PrinterCapture> printer_;
    std::optional<dz::test::ScopedEnv> cups_server_;
};

// Uses the same encoder as the job, so a mismatch points at the transport rather than at the
// encoding.
std::string expected_bytes() {
    PrinterSettings settings;
    settings.model_number = 1;
    return PosPrinter(settings).encode(ticket_text(kTicket));
}

TEST_F(PrivateCups, RawQueueDefaultPrinterAndPrinterNameAllDeliverTheExactJob) {
    for (const char* port : {"RAW:capture", "*", "capture"}) {
        print_ticket(1, port, kTicket);
        // The scheduler forwards the job on its own time after accepting it, hence the long wait.
        const auto job = printer_->next_job(10s);
        ASSERT_TRUE(job) << port << ": the queue did not forward the job";
        EXPECT_EQ(job->ticket, expected_bytes()) << port;
        EXPECT_EQ(job->status_requests, "") << port;  // a CUPS queue is never asked its status
    }
}

TEST_F(PrivateCups, MissingQueueFails) {
    try {
        print_ticket(1, "RAW:no_such_queue", kTicket);
        ADD_FAILURE() << "a job for a missing queue was accepted";
    } catch (const PrinterError& e) {
        EXPECT_STRNE(e.what(), "");
        // The RAW: prefix already settles the kind of port, so the failure must come from the
        // queue and not from reading the port text.
        EXPECT_STRNE(e.what(), "Porta não definida");
    }
    // A bare name is a port only when such a queue exists.
    try {
        print_ticket(1, "no_such_queue", kTicket);
        ADD_FAILURE() << "an unknown name was taken as a port";
    } catch (const PrinterError& e) {
        EXPECT_STREQ(e.what(), "Porta não definida");
    }
    // Neither attempt may fall back to the default queue, which would have reached the capture.
    EXPECT_FALSE(printer_->next_job(200ms));
}

}  // namespace
}  // namespace dz::print
