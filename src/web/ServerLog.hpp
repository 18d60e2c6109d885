#pragma once
// The server log: a rotating file "dazavud.log" beside the executable (or in
// DAZAVUD_LOG_DIR). One information entry per routed request, one error entry
// per error answered, a warning per failed login, each in the file within a
// second. Every entry is one line: line breaks and control characters in its
// values are escaped (dz::one_line). Never given passwords, Authorization
// headers or session ids.
// Logging takes no lock: a thread's entries go to a buffer of its own and one
// writer thread writes them out, each thread's in order, and an entry logged
// after another (on any thread) after it. An error entry returns once it is
// in the file (waiting at most a quarter second); what is left is written at
// exit. A thread whose buffer stays full for 10 ms (a stalled disk) drops the
// entry, and the file says how many were dropped.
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

// Returns once every entry logged before the call is in the file (tests read
// the file back).
void flush();

}  // namespace dz::web::log
