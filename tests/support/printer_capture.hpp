#pragma once
// A receipt printer on loopback for tests: a TCP listener that keeps each job's
// bytes, or one that accepts and never reads (a stalled printer), and a port
// where nobody listens (a printer that is off).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dz::test {

struct CapturedJob {
    std::string bytes;
    bool closed_by_client = false;  // we saw the client's end of stream
};

class PrinterCapture {
  public:
    enum class Mode {
        capture,  // read every connection to its end, keep the bytes, then close
        stall,    // accept with a tiny receive buffer and never read
    };

    explicit PrinterCapture(Mode mode = Mode::capture);
    ~PrinterCapture();
    PrinterCapture(const PrinterCapture&) = delete;
    PrinterCapture& operator=(const PrinterCapture&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // "TCP:127.0.0.1:<port>"
    [[nodiscard]] std::string port_text() const;

    // The next finished job, or nothing when none arrives within the time-out.
    std::optional<CapturedJob> next_job(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] std::size_t connections() const;

    // A loopback port with no listener: connecting to it is refused.
    static std::uint16_t closed_port();

  private:
    void run();
    void serve(int fd);

    Mode mode_;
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
