// Jobs reaching real ports: loopback TCP printers (working, off, stalled,
// answering their status or not), files, devices and a pty pair standing in
// for a serial printer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "print/pos_printer.hpp"
#include "print/preview.hpp"
#include "support/child_process.hpp"
#include "support/escpos.hpp"
#include "support/param_name.hpp"
#include "support/printer_capture.hpp"

namespace dz::print {
namespace {

using namespace std::chrono_literals;
using dz::test::PrinterAnswers;
using dz::test::PrinterCapture;
using dz::test::PrinterConversation;
namespace escpos = dz::test::escpos;
namespace fs = std::filesystem;

// Sends tickets through print_ticket to TCP, file, preview and device ports and checks the bytes
// that arrive, the Delivery returned or the PrinterError thrown. Port texts are first checked on
// their own with parse_port. The TCP tests talk to a PrinterCapture whose mode or answers set its
// behaviour, while the serial tests read the far end of a socat pair and can answer through a
// PrinterConversation. Expected bytes come from expected_bytes(), which encodes without opening a
// port. The short time-out keeps the tests with silent or stalled printers quick.
constexpr auto kTestTimeout = 300ms;

const std::vector<std::string> kTicket = {"<ce><e><n>PEDIDO MESA 12</N></e></ce>", "</linha_dupla>",
                                          "<e><n>2 - X-SALADA</N></e>", "<c>Garçom: ANA  12:00</c>",
                                          "</corte_total>"};

std::string expected_bytes(int model, const std::vector<std::string>& lines) {
    PrinterSettings settings;
    settings.model_number = model;
    return PosPrinter(settings).encode(ticket_text(lines));
}

// The message of the PrinterError that `print` throws.
template <typename F>
std::string failure_of(F&& print) {
    try {
        print();
    } catch (const PrinterError& e) {
        // The kind is checked on each failure, so callers need to compare only the message.
        EXPECT_EQ(e.kind(), "EPosPrinterException");
        return e.what();
    }
    // Reached only when print returned normally. The empty text then fails the caller's own check
    // as well.
    ADD_FAILURE() << "no PrinterError";
    return {};
}

// Owns a fresh folder and removes it with all its contents at the end of the scope, so tests do
// not see each other's files.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "dz-print-XXXXXX").string();
        // mkdtemp returns a pointer into pattern, and the path copies the text before pattern goes
        // away.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Reads in binary mode so that control bytes arrive unchanged. A missing or empty file gives an
// empty text, which then shows up as a difference in the comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- port texts ----------------------------------------------------------

bool known_queue(std::string_view name, std::chrono::milliseconds) {
    // Takes the place of the real queue lookup, so these tests need no scheduler. COMANDA is here
    // because it starts like a serial port name and must still be taken as a queue.
    return name == "COZINHA" || name == "COMANDA";
}

// TCP rows fill host and service and leave target empty; the other kinds use at most the target.
// The defaults let those rows stop early.
struct PortCase {
    std::string text;
    PortKind kind;
    std::string target;
    std::string host = {};
    std::string service = {};
};

class PortTexts : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTexts, NameTheirDevice) {
    const PortCase& c = GetParam();
    const PortSpec spec = parse_port(c.text, kTestTimeout, &known_queue);
    EXPECT_EQ(spec.kind, c.kind);
    EXPECT_EQ(spec.target, c.target);
    EXPECT_EQ(spec.host, c.host);
    EXPECT_EQ(spec.service, c.service);
}

// Prefixes are read without regard to case, a TCP text without a port gets 9100, and the brackets
// of an IPv6 address are dropped. COM and LPT numbers count from one and device names from zero,
// so COM10 is /dev/ttyS9. RAW:Kitchen is accepted although known_queue does not know the name.
INSTANTIATE_TEST_SUITE_P(
    Recognised, PortTexts,
    ::testing::Values(PortCase{"NULL", PortKind::none, ""},
                      PortCase{"null:anything", PortKind::none, ""},
                      PortCase{"TCP:10.0.0.5:9100", PortKind::tcp, "", "10.0.0.5", "9100"},
                      PortCase{"tcp:impressora", PortKind::tcp, "", "impressora", "9100"},
                      PortCase{"TCP:[::1]:9101", PortKind::tcp, "", "::1", "9101"},
                      PortCase{"*", PortKind::cups, ""},
                      PortCase{"RAW:Kitchen", PortKind::cups, "Kitchen"},
                      PortCase{"COZINHA", PortKind::cups, "COZINHA"},
                      PortCase{"COMANDA", PortKind::cups, "COMANDA"},
                      PortCase{"/var/log/tickets.TXT", PortKind::file, "/var/log/tickets.TXT"},
                      PortCase{"FILE:/tmp/job.bin", PortKind::file, "/tmp/job.bin"},
                      PortCase{"PREVIEW:/tmp/t.html", PortKind::preview, "/tmp/t.html"},
                      PortCase{"COM1", PortKind::device, "/dev/ttyS0"},
                      PortCase{"com3:", PortKind::device, "/dev/ttyS2"},
                      PortCase{"\\\\.\\COM10", PortKind::device, "/dev/ttyS9"},
                      PortCase{"LPT1", PortKind::device, "/dev/lp0"},
                      PortCase{"/dev/usb/lp0", PortKind::device, "/dev/usb/lp0"}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

TEST(PortTexts, EverythingElseIsNoPort) {
    // COM and COMX lack a number, and both TCP texts lack a host. A bare name such as XYZ would
    // count only if known_queue accepted it.
    for (const char* text : {"", "XYZ", "COM", "COMX", "BTH:00:11:22", "USB001", "DLL",
                             "TCP:", "TCP::9100", "C:\\printers\\kitchen"}) {
        EXPECT_EQ(failure_of([&] { (void)parse_port(text, kTestTimeout, &known_queue); }),
                  "Porta não definida")
            << text;
    }
}

TEST(PrintTicket, NoPortFailsBeforeAnythingIsSent) {
    EXPECT_EQ(failure_of([] { print_ticket(1, "", kTicket, kTestTimeout); }), "Porta não definida");
    print_ticket(1, "NULL", kTicket, kTestTimeout);  // nothing sent, no failure
}

// ---- TCP -----------------------------------------------------------------

TEST(TcpPort, PrinterReceivesTheExactJobAndWeCloseTheConnection) {
    PrinterCapture printer;  // silent: asked its status once, then sent the job
    const auto start = std::chrono::steady_clock::now();
    // Model 257 has to arrive as model 1. The result is sent and not confirmed, because a silent
    // printer never acknowledges the end of the job.
    EXPECT_EQ(print_ticket(257, printer.port_text(), kTicket, kTestTimeout), Delivery::sent);
    // The capture closes when it sees our end of stream, so we do not wait out the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, status_budget_setting() + kTestTimeout);
    const auto job = printer.next_job();
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->closed_by_client);
    EXPECT_EQ(job->status_requests, escpos::kFirstStatusRequest);
    EXPECT_EQ(job->ticket, expected_bytes(1, kTicket));
    // The length is given because the cut command holds a NUL, where a plain C string would end.
    EXPECT_TRUE(
        job->ticket.ends_with(std::string("\x1D\x56\x00\n", 4)));  // the cut, then the line's LF
}

TEST(TcpPort, ExternalModelFailsBeforeAnyByte) {
    PrinterCapture printer;
    EXPECT_EQ(failure_of([&] { print_ticket(12, printer.port_text(), kTicket, kTestTimeout); }),
              "Nenhum Modelo Externo atribuído");
    // The model is checked before the port: 268 has the low byte 12, and its error wins over that
    // of the empty port text.
    EXPECT_EQ(failure_of([&] { print_ticket(12 + 256, "", kTicket, kTestTimeout); }),
              "Nenhum Modelo Externo atribuído");
    EXPECT_FALSE(printer.next_job(100ms));
    // Not even a connection is opened, so a printer on the network would notice nothing.
    EXPECT_EQ(printer.connections(), 0U);
}

TEST(TcpPort, PrinterThatIsOffGivesTheConnectionError) {
    const PrinterCapture off(PrinterCapture::Mode::refuse);
    EXPECT_EQ(failure_of([&] { print_ticket(1, off.port_text(), kTicket, kTestTimeout); }),
              "Connection refused");
}

TEST(TcpPort, PrinterThatDropsTheJobFailsIt) {
    // The online answers get the job past the status check, so the connection is lost during the
    // ticket and not before it.
    PrinterCapture printer(PrinterCapture::Mode::close_mid_job, PrinterAnswers::online());
    // The system's text depends on where the reset meets us (writing, shutting, reading).
    EXPECT_FALSE(
        failure_of([&] { print_ticket(1, printer.port_text(), kTicket, kTestTimeout); }).empty());
    const auto job = printer.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status_requests, escpos::kStatusRequests);
    EXPECT_FALSE(job->closed_by_client);
}

// ---- the printer's status ------------------------------------------------

struct StatusCase {
    std::string name;
    int model;
    PrinterAnswers answers;
    std::string requests;      // asked before the ticket
    std::string failure = {};  // empty: the ticket is sent
    bool process_id = false;   // the ticket ends with the process-ID request
    Delivery delivery = Delivery::sent;
};

class PrinterStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PrinterStatus, DecidesWhetherTheTicketGoesAndHowItsEndIsKnown) {
    const StatusCase& c = GetParam();
    PrinterCapture printer(c.answers);
    // Stays empty when print_ticket throws, so a failure cannot be mistaken for a delivery.
    std::optional<Delivery> delivery;
    std::string failure;
    try {
        delivery = print_ticket(c.model, printer.port_text(), kTicket, kTestTimeout);
    } catch (const PrinterError& e) {
        failure = e.what();
    }
    // Compared in every row, so an unexpected error and an unexpected success both show up here.
    EXPECT_EQ(failure, c.failure);
    const auto job = printer.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status_requests, c.requests);
    if (!c.failure.empty()) {
        // A printer that reports a fault must not receive any part of the ticket.
        EXPECT_EQ(job->ticket, "");
        return;
    }
    EXPECT_EQ(delivery, c.delivery);
    EXPECT_EQ(job->process_id.empty(), !c.process_id);
    // The ID is chosen while printing, so the expected request is built from the one the capture
    // found in the job.
    EXPECT_EQ(job->ticket, expected_bytes(c.model, kTicket) +
                               (c.process_id ? escpos::process_id_request(job->process_id) : ""));
}

// confirmed needs an answer to the process-ID request. The second row sends that request, gets no
// reply and ends as sent, which is no failure. A first request without a valid answer stops the
// questions, and the ticket still goes. The last row has no paper either, but its model is not
// asked, so the job is sent.
INSTANTIATE_TEST_SUITE_P(
    TcpPort, PrinterStatus,
    ::testing::Values(
        StatusCase{"epson answering", 1, PrinterAnswers::online(), escpos::kStatusRequests, "",
                   true, Delivery::confirmed},
        StatusCase{"epson without process id", 1, PrinterAnswers::online(false),
                   escpos::kStatusRequests, "", true},
        // Other makers' ESC/POS is asked its status, never the process ID.
        StatusCase{"other maker", 9, PrinterAnswers::online(), escpos::kStatusRequests},
        StatusCase{"silent", 1, PrinterAnswers::silent(), escpos::kFirstStatusRequest},
        // Bytes without the status shape are no answer.
        StatusCase{"noise", 1, PrinterAnswers{{{0x00, 0xFF, 0x80, 0x13}}, true},
                   escpos::kFirstStatusRequest},
        StatusCase{"paper end", 1, PrinterAnswers::paper_end(), escpos::kStatusRequests,
                   "Impressora sem papel"},
        // Only ESC/POS is asked.
        StatusCase{"bematech", 2, PrinterAnswers::paper_end(), ""}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.name); });

TEST(TcpPort, UnknownHostGivesTheResolverError) {
    EXPECT_FALSE(failure_of([] {
                     // The .invalid domain is reserved and never resolves. The resolver's text
                     // differs between systems, so the test asks only for some message.
                     print_ticket(1, "TCP:no-such-host.invalid:9100", kTicket, kTestTimeout);
                 }).empty());
}

TEST(TcpPort, StalledPrinterFailsWithinTheTimeOut) {
    PrinterCapture printer(PrinterCapture::Mode::stall);
    // Far more than the socket buffers on both sides can hold.
    const std::vector<std::string> lines(200'000, std::string(60, 'x'));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { print_ticket(1, printer.port_text(), lines, kTestTimeout); }),
              "Connection timed out");
    // A loose limit that leaves room for encoding the large job and for the status wait on top of
    // the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A stalled job is not tried again on a second connection.
    EXPECT_EQ(printer.connections(), 1U);
}

// ---- files ---------------------------------------------------------------

TEST(FilePort, JobsAreAppendedAsATicketLog) {
    TempDir dir;
    const fs::path log = dir.path() / "cozinha.txt";
    // The first job finds the file by its .txt ending and the second by the FILE: prefix. Both
    // must add to the same file, and the exact comparison also shows that no status request is
    // written to it.
    print_ticket(1, log.string(), kTicket, kTestTimeout);
    print_ticket(0, "FILE:" + log.string(), {"</corte_total>"}, kTestTimeout);
    EXPECT_EQ(read_file(log), expected_bytes(1, kTicket) + expected_bytes(0, {"</corte_total>"}));
}

TEST(FilePort, UnwritablePathGivesTheSystemError) {
    TempDir dir;
    // The folder itself is given as the file, so opening it for writing fails.
    EXPECT_EQ(
        failure_of([&] { print_ticket(1, "FILE:" + dir.path().string(), kTicket, kTestTimeout); }),
        "Is a directory");
    // Missing parent folders are not created; the system's error comes back instead.
    EXPECT_EQ(failure_of([&] {
                  print_ticket(1, (dir.path() / "no/such/dir.txt").string(), kTicket, kTestTimeout);
              }),
              "No such file or directory");
}

TEST(PreviewPort, WritesAReadablePictureOfTheTicket) {
    TempDir dir;
    const fs::path html = dir.path() / "ticket.html";
    print_ticket(1, "PREVIEW:" + html.string(), {"<n>A & B</n>"}, kTestTimeout);
    print_ticket(1, "PREVIEW:" + html.string(), kTicket, kTestTimeout);  // rewritten, not appended
    // The first ticket would show up as "A &amp; B" in the page, so its absence below proves that
    // the file was rewritten.
    const std::string page = read_file(html);
    EXPECT_NE(page.find("PEDIDO MESA 12"), std::string::npos);
    EXPECT_NE(page.find("Garçom: ANA"), std::string::npos);
    EXPECT_NE(page.find("class=\"cut\""), std::string::npos);
    EXPECT_EQ(page.find("A &amp; B"), std::string::npos);
    // The decoder must know every command the encoder put into this ticket.
    EXPECT_EQ(page.find("unknown command"), std::string::npos);
}

// ---- devices -------------------------------------------------------------

TEST(DevicePort, MissingDeviceGivesTheSystemError) {
    // COM250 stands for /dev/ttyS249, a device not expected on a test machine.
    EXPECT_EQ(failure_of([] { print_ticket(1, "COM250", kTicket, kTestTimeout); }),
              "No such file or directory");
    EXPECT_EQ(failure_of([] { print_ticket(1, "/dev/dz-no-such-printer", kTicket, kTestTimeout); }),
              "No such file or directory");
}

// socat joins two ptys in raw mode: we print to one end, the "printer" reads the other.
class SerialPair : public ::testing::Test {
  protected:
    void SetUp() override {
        // raw and echo=0 keep the pty from changing bytes or sending them back to the writer. The
        // links give both ends known names in the temporary folder.
        const std::string a = "pty,raw,echo=0,link=" + (dir_.path() / "printer").string();
        const std::string b = "pty,raw,echo=0,link=" + (dir_.path() / "reader").string();
        pid_ = test::spawn({"socat", a, b});
        if (pid_ < 0) {
            GTEST_SKIP() << "socat cannot be started";
        }
        // Waits up to 200 times 10 ms, about two seconds, for socat to make both links.
        for (int i = 0; i < 200 && !(fs::exists(dir_.path() / "printer") &&
                                     fs::exists(dir_.path() / "reader"));
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(dir_.path() / "reader")) << "socat made no pty pair";
        // The link is resolved to its /dev/ path, a form that parse_port takes as a device.
        device_ = fs::read_symlink(dir_.path() / "printer").string();  // /dev/pts/N
        // Opened for writing too, since the printer's answers go back this way. O_NONBLOCK keeps a
        // read from hanging, and O_NOCTTY keeps the pty from becoming the test's controlling
        // terminal.
        reader_ = ::open((dir_.path() / "reader").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed assertion in SetUp, when reader_ may still
        // be -1.
        if (reader_ >= 0) ::close(reader_);
        test::terminate(pid_);
    }

    // Prints one ticket to a printer on the other end that answers as told;
    // what it received, and how the job ended or failed.
    struct Answered {
        test::CapturedJob job;
        std::optional<Delivery> delivery;
        std::string failure;
    };
    Answered print_answered(const PrinterAnswers& answers) {
        PrinterConversation printer(answers);
        std::atomic<bool> done{false};
        // print_ticket blocks this thread while it waits for answers, so a second thread has to
        // play the printer.
        std::thread responder([&] {
            while (!done) {
                // The 20 ms limit lets the loop notice done soon after the line falls silent.
                pollfd p{reader_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                char buf[4096];
                const ssize_t n = ::read(reader_, buf, sizeof buf);
                if (n <= 0) continue;
                const std::string reply = printer.take({buf, static_cast<std::size_t>(n)});
                // The "!" is there because a cast to void alone does not quiet GCC's warning about
                // an unused result.
                if (!reply.empty()) (void)!::write(reader_, reply.data(), reply.size());
            }
        });
        Answered out;
        // The error is caught here so that control reaches the join below; destroying a thread
        // that is still joinable ends the program.
        try {
            out.delivery = print_ticket(1, device_, kTicket, kTestTimeout);
        } catch (const PrinterError& e) {
            out.failure = e.what();
        }
        std::this_thread::sleep_for(50ms);  // what is still on the line
        done = true;
        // Only the responder uses printer while it runs, so the join must come before the job is
        // read from it.
        responder.join();
        out.job = printer.job(false);
        return out;
    }

    // Returns once size bytes are there or after three seconds with whatever came, so a short job
    // shows up as a difference and not as a hang. The last read may bring more than size, which
    // lets the caller see surplus bytes.
    std::string read_until(std::size_t size) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(reader_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int reader_ = -1;
    std::string device_;
};

TEST_F(SerialPair, PrinterReceivesTheJobUnchangedAt9600_8N1) {
    ASSERT_TRUE(device_.starts_with("/dev/")) << device_;
    // Bytes a cooked terminal would change: LF (to CR LF), CR, NUL, XON/XOFF.
    const std::vector<std::string> lines = {"A\rB", std::string("\0\x11\x13", 3), "Garçom"};
    // Nobody answers on the other end: each job is asked its status once.
    const std::string expected = escpos::kFirstStatusRequest + expected_bytes(1, kTicket) +
                                 escpos::kFirstStatusRequest + expected_bytes(1, lines);
    print_ticket(1, device_, kTicket, kTestTimeout);
    print_ticket(1, device_, lines, kTestTimeout);
    // Both jobs are read in one go, so a stray byte between them would fail the comparison.
    EXPECT_EQ(read_until(expected.size()), expected);

    // Line settings belong to the terminal and not to one descriptor, so a second open can read
    // what the print job set.
    const int fd = ::open(device_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no hardware flow control.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
    // With software flow control on, the terminal would act on the XON and XOFF bytes instead of
    // passing them along.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0U);
    // Output processing is what would turn LF into CR LF.
    EXPECT_EQ(tio.c_oflag & OPOST, 0U);
}

TEST_F(SerialPair, PrinterIsAskedItsStatusAndTheJobsEnd) {
    // The failed job comes first, so the second one also shows that a refused ticket leaves
    // nothing behind on the line.
    const Answered empty = print_answered(PrinterAnswers::paper_end());
    EXPECT_EQ(empty.failure, "Impressora sem papel");
    EXPECT_EQ(empty.job.status_requests, escpos::kStatusRequests);
    EXPECT_EQ(empty.job.ticket, "");

    // Each call makes a new conversation, so the requests and the ticket below belong to this job
    // alone.
    const Answered online = print_answered(PrinterAnswers::online());
    EXPECT_EQ(online.failure, "");
    EXPECT_EQ(online.delivery, Delivery::confirmed);
    EXPECT_EQ(online.job.status_requests, escpos::kStatusRequests);
    EXPECT_EQ(online.job.ticket,
              expected_bytes(1, kTicket) + escpos::process_id_request(online.job.process_id));
}

}  // namespace
}  // namespace dz::print
