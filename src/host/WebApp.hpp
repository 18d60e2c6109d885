#pragma once
// The waiters' web app under /app/: the static files in app/, compiled into
// the executable. The app signs in and talks to /api from the browser, so its
// files need no credentials and no store.

#include <span>

#include "web/StaticFiles.hpp"

namespace dz::host {

// The embedded files of app/. Defined by the build (dz_embed_files in CMakeLists.txt).
[[nodiscard]] std::span<const web::EmbeddedFile> web_app_files();

// Mounts them at /app/ with the app's Content-Security-Policy.
void serve_web_app(web::StaticFiles& files);

}  // namespace dz::host
