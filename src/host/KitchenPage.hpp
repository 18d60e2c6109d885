#pragma once
// The kitchen's screen under /cozinha/: the static files in cozinha/,
// compiled into the executable. The page signs in with the device
// credential and reads /api/cozinha from the browser, so its files need no
// credentials and no store.

#include <span>

#include "web/StaticFiles.hpp"

namespace dz::host {

// The embedded files of cozinha/. Defined by the build (dz_embed_files in CMakeLists.txt).
[[nodiscard]] std::span<const web::EmbeddedFile> kitchen_page_files();

// Mounts them at /cozinha/ with the page's Content-Security-Policy.
void serve_kitchen_page(web::StaticFiles& files);

}  // namespace dz::host
