#include "host/WebApp.hpp"

namespace dz::host {

namespace {

// Our own origin only, and no inline script or style: the app is modules and
// one style sheet, and talks to /api with fetch (connect-src).
constexpr const char* kAppPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace

void serve_web_app(web::StaticFiles& files) {
    web::Headers headers;
    headers.set("Content-Security-Policy", kAppPolicy);
    // The app sends the device credential itself; no page of another site may embed it.
    headers.set("Referrer-Policy", "no-referrer");
    files.mount("/app/", web_app_files(), headers);
}

}  // namespace dz::host
