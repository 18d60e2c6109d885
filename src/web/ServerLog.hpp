#pragma once
// The server log: a rotating file "dazavud.log" beside the executable (or in
// DAZAVUD_LOG_DIR). One information entry per routed request, one error entry
// per error answered, a warning per failed login, each in the file within a
// second. Every entry is one line: line breaks and control characters in its
// values are escaped (dz::one_line). Never given passwords, Authorization
// headers or session ids.
// DAZAVUD_LOG_LEVEL ("debug", "info", "warn", "error" or "off"; default "info")
// chooses the least severe entries written; debug adds connection-level entries.

#include <string>
#include <string_view>

namespace dz::web::log {

void debug(std::string_view message);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

// The folder the log file goes to; resolved once.
[[nodiscard]] std::string directory();

// Writes buffered entries to the file (tests read the file back).
void flush();

}  // namespace dz::web::log
