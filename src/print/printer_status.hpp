#pragma once
// What an ESC/POS printer is asked around a job, as bytes: its real-time
// status before the job, and the process-ID response that tells the job's end.
// ports.cpp does the talking (TCP and serial ports only), bounded.
//
// Real-time status, DLE EOT n (10 04 n), one byte back for each:
//   n = 1  printer status      bit 3: off-line
//   n = 2  off-line cause      bit 2: cover open, bit 3: paper fed by the button,
//                              bit 5: printing stopped at paper end, bit 6: error
//   n = 4  roll paper sensor   bits 5 and 6: paper end (bits 2 and 3: near end, still prints)
// Every status byte has bits 1 and 4 on and bits 0 and 7 off; a byte of any
// other shape is no reply (line noise, an automatic status back) and is skipped.
//
// Process ID, GS ( H fn 48 (1D 28 48 06 00 30 30 d1 d2 d3 d4): once the data
// before it is processed (printed), the printer sends 37 22 d1 d2 d3 d4 00.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dz::print {

// What became of a job that did not fail.
enum class Delivery : std::uint8_t {
    sent,       // every byte handed over; the printer did not say it printed them
    confirmed,  // the printer answered the job's process ID: printed
};
// "sent" or "confirmed", as a journal records it.
[[nodiscard]] std::string_view delivery_name(Delivery delivery) noexcept;

// The most the status questions before a job may take together; a printer
// that has not answered by then gets the job as if it had never been asked.
inline constexpr std::chrono::milliseconds kDefaultStatusBudget{300};
// DAZAVUD_PRINTER_STATUS_MS (0 to 3000; 0 asks nothing), else the default; read once.
[[nodiscard]] std::chrono::milliseconds status_budget_setting();

// The status questions, in the order they are asked.
inline constexpr unsigned char kStatusQuestions[] = {1, 2, 4};
// DLE EOT n.
[[nodiscard]] std::string status_request(unsigned char n);
[[nodiscard]] constexpr bool is_status_byte(unsigned char b) noexcept {
    return (b & 0x93U) == 0x12U;
}

inline constexpr const char* kTampaAberta = "Tampa da impressora aberta";
inline constexpr const char* kSemPapel = "Impressora sem papel";
inline constexpr const char* kComErro = "Impressora com erro";
inline constexpr const char* kForaDeLinha = "Impressora fora de linha";

// The replies to kStatusQuestions in order (fewer when the printer stopped
// answering): why the printer cannot print, or nothing when it can (or never
// said). An open cover comes first, since it also stops the paper sensor.
[[nodiscard]] std::optional<std::string_view> status_refusal(
    std::span<const unsigned char> replies) noexcept;

// GS ( H fn 48 for a four-character id.
[[nodiscard]] std::string process_id_request(std::string_view id);
// A fresh id of four digits for the next job ("0001" ... "9999", then again).
[[nodiscard]] std::string next_process_id();

// Looks for the response to one process ID in what the printer sends, which
// may come in pieces and among other bytes.
class ProcessIdWatch {
  public:
    explicit ProcessIdWatch(std::string_view id);
    // True once the whole response has come.
    bool feed(std::string_view bytes);

  private:
    std::string expected_;
    std::string seen_;  // at most the expected length less one, the end of what came
};

}  // namespace dz::print
