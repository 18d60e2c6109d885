#pragma once
// A receipt printer on loopback for tests: a TCP listener that keeps each job's
// bytes and answers the ESC/POS status protocol as it is told (or stays silent,
// as many cheap printers do), one that accepts and never reads (a stalled
// printer), one that drops the connection mid-job, and one that refuses
// connections (a printer that is off).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dz::test {

struct CapturedJob {
    std::string status_requests;    // the DLE EOT requests that came before anything else
    std::string ticket;             // every byte after them
    std::string process_id;         // the id of a GS ( H fn 48 request in the ticket, if any
    bool closed_by_client = false;  // we saw the client's end of stream
};

// What the printer answers: one byte for each DLE EOT n (n = 1 to 4), or
// nothing at all; and whether it answers a process-ID request (as it would once
// the job before it is printed).
struct PrinterAnswers {
    std::optional<std::array<unsigned char, 4>> status;
    bool process_id = false;

    static PrinterAnswers silent() { return {}; }
    static PrinterAnswers online(bool process_id = true) {
        return {{{0x12, 0x12, 0x12, 0x12}}, process_id};
    }
    // Off-line, stopped at paper end, the roll sensor at near end and end.
    static PrinterAnswers paper_end() { return {{{0x1A, 0x32, 0x12, 0x7E}}, true}; }
    static PrinterAnswers cover_open() { return {{{0x1A, 0x16, 0x12, 0x12}}, true}; }
    static PrinterAnswers offline() { return {{{0x1A, 0x12, 0x12, 0x12}}, true}; }
    static PrinterAnswers error() { return {{{0x1A, 0x52, 0x12, 0x12}}, true}; }
};

// The printer's side of one connection: takes what arrives, in any pieces, and
// says what to answer; then splits what came into a CapturedJob.
class PrinterConversation {
  public:
    explicit PrinterConversation(PrinterAnswers answers) : answers_(answers) {}

    // The bytes to send back for what has come so far.
    std::string take(std::string_view bytes);
    // Whether anything but status requests has come.
    [[nodiscard]] bool ticket_started() const;
    [[nodiscard]] CapturedJob job(bool closed_by_client) const;

  private:
    PrinterAnswers answers_;
    std::string received_;
    std::size_t scanned_ = 0;
    std::string process_id_;
};

class PrinterCapture {
  public:
    enum class Mode {
        capture,        // read every connection to its end, keep the bytes, then close
        stall,          // accept with a tiny receive buffer and never read
        close_mid_job,  // answer the status, then reset the connection once the ticket starts
        refuse,         // bound but never listening: every connection is refused
    };

    explicit PrinterCapture(Mode mode = Mode::capture,
                            PrinterAnswers answers = PrinterAnswers::silent());
    explicit PrinterCapture(PrinterAnswers answers) : PrinterCapture(Mode::capture, answers) {}
    ~PrinterCapture();
    PrinterCapture(const PrinterCapture&) = delete;
    PrinterCapture& operator=(const PrinterCapture&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // "TCP:127.0.0.1:<port>"
    [[nodiscard]] std::string port_text() const;

    // From now on the printer works as `mode` with these answers: a printer
    // switched on, fixed or refilled (connections already taken keep their
    // conversation), or switched off (refuse: the same port refuses).
    void become(Mode mode, PrinterAnswers answers = PrinterAnswers::silent());

    // The next finished job, or nothing when none arrives within the time-out.
    std::optional<CapturedJob> next_job(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] std::size_t connections() const;

    // A loopback port with no listener: connecting to it is refused.
    static std::uint16_t closed_port();

  private:
    void start_listening();
    void stop_listening();
    void stop_thread();
    void run();
    void serve(int fd);

    std::atomic<Mode> mode_;
    PrinterAnswers answers_;  // under mutex_
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<CapturedJob> jobs_;
    std::size_t taken_ = 0;
    std::size_t connections_ = 0;
    std::vector<int> held_;  // stalled connections, closed at the end
    std::thread thread_;
};

}  // namespace dz::test
