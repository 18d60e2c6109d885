#include "host/KitchenPage.hpp"

namespace dz::host {

namespace {

// Our own origin only, and no inline script or style: the page is modules
// (one of them the waiters' app's format.js) and one style sheet, and talks
// to /api with fetch.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

void serve_kitchen_page(web::StaticFiles& files) {
    web::Headers headers;
    headers.set("Content-Security-Policy", kPagePolicy);
    // The page sends the device credential itself; no page of another site may embed it.
    headers.set("Referrer-Policy", "no-referrer");
    files.mount("/cozinha/", kitchen_page_files(), headers);
}

}  // namespace dz::host
