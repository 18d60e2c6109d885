#include "host/ApiDocs.hpp"

#include <string>

namespace dz::host {

namespace {

// Everything from our own origin and nothing from any other. The viewer
// styles its elements with <style> blocks it writes at run time and runs its
// search index in a worker made from a blob:, hence the two exceptions.
constexpr const char* kViewerPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

void serve_api_docs(web::StaticFiles& files) {
    web::Headers headers;
    headers.set("Content-Security-Policy", kViewerPolicy);
    files.mount("/api-docs/", api_docs_files(), headers);
}

}  // namespace dz::host
