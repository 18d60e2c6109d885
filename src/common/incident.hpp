#pragma once
// Failures whose detail only the server log may see (a store's message names
// tables, values, hosts and socket paths): the answer carries a plain text and
// an incident id, the log the whole detail under the same id.
//
//     const std::string id = dz::record_incident("[EDatabaseError] " + detail);
//     answer(plain + " " + dz::incident_label(id));   // "... (ocorrência 3FA81C0E)"

#include <exception>
#include <string>
#include <string_view>

namespace dz {

// Where failures are logged: the web layer points it at the server log; until
// then (a test of a service alone) they go to standard error, one line each.
using ErrorLogWriter = void (*)(std::string_view line);
void set_error_log(ErrorLogWriter writer) noexcept;

// One error entry: a failure an answer does not describe (a write's ERRO).
void log_error(std::string_view line);

// A fresh id (8 upper-case hexadecimal digits), written with the detail as one
// entry "<detail> (ocorrência <id>)"; returns the id.
[[nodiscard]] std::string record_incident(std::string_view detail);

// "(ocorrência <id>)": how answers and the log name an incident.
[[nodiscard]] std::string incident_label(std::string_view id);

// The kind name of a failure: an Error's own, "Exception" for any other.
[[nodiscard]] std::string failure_kind(const std::exception& e);

// "[<kind>] <message>": how a failure starts its log entry.
[[nodiscard]] std::string failure_line(const std::exception& e);

// The text an answer may carry for a failure: the message of an Error of ours
// that hides nothing (with `log_line` logged as it is); for a store's failure
// or an exception that is no Error of ours, a plain text and the label of the
// incident under which `log_line`, the whole detail, is logged.
[[nodiscard]] std::string answerable_message(const std::exception& e, std::string_view log_line);

}  // namespace dz
