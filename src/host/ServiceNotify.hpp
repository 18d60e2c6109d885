#pragma once
// Readiness, status and the watchdog for systemd (sd_notify). Under a unit of
// Type=notify the manager sets NOTIFY_SOCKET; without it this does nothing.
//
//   READY=1     once, after the first start whose listeners accept (the store
//               definitions are registered before the console runs)
//   STATUS=...  the ports listened on and the requests served so far
//   STOPPING=1  when the console quits (also on SIGTERM)
//   WATCHDOG=1  every half of WATCHDOG_USEC, and only while every I/O thread
//               of the server runs a task posted to it, so a hung server
//               misses its pings and the manager restarts it

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "web/HttpServer.hpp"

namespace dz::host {

class ServiceNotifier {
  public:
    explicit ServiceNotifier(web::HttpServer& server);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    void started();   // the server listens
    void stopped();   // the server no longer listens (the "stop" command)
    void stopping();  // the process is on its way out

    // The STATUS text: "Listening on port 8170 (HTTPS 8443); 12 requests served".
    [[nodiscard]] static std::string status_text(const web::HttpServer& server);

  private:
    void notify(const std::string& text) const;
    void loop(std::chrono::microseconds interval, bool watchdog);

    web::HttpServer& server_;
    bool active_ = false;
    bool ready_sent_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace dz::host
