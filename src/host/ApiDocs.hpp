#pragma once
// The API's contract and its reference page under /api-docs/: docs/openapi.yaml
// and the viewer in docs/viewer/, compiled into the executable, so the page
// needs neither the source tree nor the internet.

#include <span>

#include "web/StaticFiles.hpp"

namespace dz::host {

// The embedded files: index.html, the viewer's bundle and its notices, and
// openapi.yaml byte for byte. Defined by the build (dz_embed_files in CMakeLists.txt).
[[nodiscard]] std::span<const web::EmbeddedFile> api_docs_files();

// Mounts them at /api-docs/ with the page's Content-Security-Policy.
void serve_api_docs(web::StaticFiles& files);

}  // namespace dz::host
