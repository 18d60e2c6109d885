#pragma once
// Printer ports: what a stored port text names and how one job reaches it.
//
//   "NULL..."            nothing is sent
//   "TCP:host:port"      a socket (port 9100 when omitted; "[v6]:port" for IPv6);
//                        after the job we shut our side and wait for the printer to
//                        close, so the last bytes (the cut) are not lost
//   "FILE:path", "*.txt" a file; jobs are appended, so it reads as a ticket log
//   "PREVIEW:path"       an HTML picture of the ticket, rewritten on each job
//   "COMn", "\\.\COMn"   serial device /dev/ttyS(n-1), 9600 8N1, no flow control
//   "LPTn"               parallel device /dev/lp(n-1)
//   "/dev/..."           that device; set to 9600 8N1 when it is a terminal
//   "*"                  the CUPS default printer, raw job
//   "RAW:name", a name   that CUPS queue, raw job
// Prefixes are compared in upper case; everything else (also the empty text,
// "BTH:" and "USB" ports, which this platform does not drive) is
// "Porta não definida".
//
// Every port is opened for the job and closed after it, on failure too. The
// time-out bounds connecting and every wait for progress while writing, so an
// off-line printer fails the job instead of hanging it.
//
// On TCP and serial ports an ESC/POS printer is first asked its real-time
// status (print/printer_status.hpp), within the status budget: one that says
// it cannot print gets nothing and the job fails with the cause ("Impressora
// sem papel", ...); one that does not answer gets the job as before. One that
// answered and whose model knows the process ID is asked for it after the job,
// within the time-out: the job is "confirmed" when it comes back, else "sent".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "print/command_set.hpp"
#include "print/printer_status.hpp"

namespace dz::print {

enum class PortKind { none, tcp, file, preview, device, cups };

struct PortSpec {
    PortKind kind = PortKind::none;
    std::string target;   // file or device path, CUPS queue ("" is the default printer)
    std::string host;     // TCP only
    std::string service;  // TCP only
};

// Whether a CUPS queue of that name exists on the print server.
using PrinterLookup = bool (*)(std::string_view name, std::chrono::milliseconds timeout);
[[nodiscard]] bool cups_has_printer(std::string_view name, std::chrono::milliseconds timeout);

// Throws PrinterError("Porta não definida") for a text that names no port.
[[nodiscard]] PortSpec parse_port(std::string_view text, std::chrono::milliseconds timeout,
                                  PrinterLookup lookup = &cups_has_printer);

// What a job asks the printer besides printing (TCP and serial ports only).
struct Handshake {
    std::chrono::milliseconds status_budget{0};  // DLE EOT before the job; 0 asks nothing
    bool process_id = false;                     // GS ( H after it, if the status was answered
};

// Writes one job; throws PrinterError with the system's text, or the status's
// cause, on failure.
Delivery send_job(const PortSpec& port, std::string_view bytes, Family family,
                  std::chrono::milliseconds timeout, const Handshake& handshake = {});

// What a printer says of itself now, asked outside any job.
struct StatusNow {
    enum class State : std::uint8_t {
        ready,        // it answered and can print
        refuses,      // it answered why it cannot print (text: the cause)
        silent,       // reached, but it did not answer the question
        unreachable,  // it could not be reached (text: why)
        not_asked,    // a port that gives no status: file, preview, CUPS, none
    };
    State state = State::not_asked;
    std::string text;
};

// Asks the printer on port its real-time status (TCP and serial ports), all
// within budget, connecting included; no job is sent. On a fiber it runs on
// the blocking pool.
[[nodiscard]] StatusNow ask_status(const PortSpec& port, std::chrono::milliseconds budget);

namespace detail {
Delivery send_tcp(const std::string& host, const std::string& service, std::string_view bytes,
                  std::chrono::milliseconds timeout, const Handshake& handshake);
void send_file(const std::string& path, std::string_view bytes, bool append);
Delivery send_device(const std::string& path, std::string_view bytes,
                     std::chrono::milliseconds timeout, const Handshake& handshake);
void send_cups(const std::string& queue, std::string_view bytes, std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace dz::print
