#pragma once
// The admin page under /admin/: the audit trail of a day, by waiter, for the
// manager. Its files (admin/, compiled into the executable) and its data
// open with the admin credential only (the pipeline's step 8 asks for it):
//
//   GET /admin/                                   the page
//   GET /admin/api/auditoria?dia=&garcom=&acao=   the day's rows and totals per waiter, JSON
//   GET /admin/api/auditoria.csv?...              the same rows as CSV (RFC 4180, UTF-8 with BOM)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/StaticFiles.hpp"
#include "web/http_types.hpp"

namespace dz::host {

// The embedded files of admin/. Defined by the build (dz_embed_files in CMakeLists.txt).
[[nodiscard]] std::span<const web::EmbeddedFile> admin_page_files();

// Answers a request for /admin or a path below it (web::Pipeline::serve_admin).
void answer_admin_page(const web::Request& request, web::Response& response);

// A day of the local calendar, "YYYY-MM-DD": its first second and the first
// of the next, as Unix seconds; nothing for a text that names no day.
struct DayBounds {
    std::int64_t from = 0;
    std::int64_t to = 0;
};
[[nodiscard]] std::optional<DayBounds> local_day(std::string_view day);

}  // namespace dz::host
