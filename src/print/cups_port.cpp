// Raw jobs to CUPS queues. A job the server accepts is reported as printed; it
// may still wait in the queue (printer off, paper out): CUPS reports that later,
// on the queue, not to us.

#include <cups/cups.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "print/ports.hpp"
#include "print/printer_error.hpp"

namespace dz::print {
namespace {

using HttpPtr = std::unique_ptr<http_t, decltype(&httpClose)>;

struct DestDeleter {
    void operator()(cups_dest_t* dest) const noexcept { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;

std::string cups_error_text() {
    const char* text = cupsLastErrorString();
    if (text != nullptr && *text != '\0') return text;
    return std::system_category().message(errno != 0 ? errno : EIO);
}

// Our own connection, so an unreachable server costs at most the time-out.
HttpPtr connect_server(std::chrono::milliseconds timeout) {
    errno = 0;
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(timeout.count()), nullptr),
                 &httpClose);
    if (http)
        httpSetTimeout(http.get(), static_cast<double>(timeout.count()) / 1000.0, nullptr, nullptr);
    return http;
}

}  // namespace

bool cups_has_printer(std::string_view name, std::chrono::milliseconds timeout) {
    const HttpPtr http = connect_server(timeout);
    if (!http) return false;
    const std::string queue(name);
    return DestPtr(cupsGetNamedDest(http.get(), queue.c_str(), nullptr)) != nullptr;
}

namespace detail {

void send_cups(const std::string& queue, std::string_view bytes,
               std::chrono::milliseconds timeout) {
    const HttpPtr http = connect_server(timeout);
    if (!http) throw PrinterError(cups_error_text());
    std::string name = queue;
    if (name.empty()) {
        const DestPtr dest(cupsGetNamedDest(http.get(), nullptr, nullptr));
        if (!dest) throw PrinterError(cups_error_text());
        name = dest->name;
    }
    const int job = cupsCreateJob(http.get(), name.c_str(), "dazavud", 0, nullptr);
    if (job == 0) throw PrinterError(cups_error_text());
    const auto fail = [&] {
        std::string text = cups_error_text();
        cupsCancelJob2(http.get(), name.c_str(), job, 0);
        throw PrinterError(text);
    };
    if (cupsStartDocument(http.get(), name.c_str(), job, "ticket", CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        fail();
    }
    if (cupsWriteRequestData(http.get(), bytes.data(), bytes.size()) != HTTP_STATUS_CONTINUE)
        fail();
    if (cupsFinishDocument(http.get(), name.c_str()) != IPP_STATUS_OK) fail();
}

}  // namespace detail

}  // namespace dz::print
