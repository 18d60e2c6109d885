/*
 * Turns one environment setting into a process-wide flag, parsed by the configure call and read
 * back by the query without another look at the environment.
 */
#include "services/manager_approval.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"

namespace dz::services {

namespace {
std::atomic<bool> required{false};
}  // namespace

void configure_manager_approval_from_environment() {
    const char* value = std::getenv("DAZAVUD_MANAGER_APPROVAL");
    // A null from getenv becomes an empty view, so an unset variable takes the same branch as
    // "off".
    const std::string_view text = value == nullptr ? std::string_view() : trim(value);
    if (text.empty() || text == "off") {
        required = false;
    } else if (text == "required") {
        required = true;
    } else {
        std::string message = R"(DAZAVUD_MANAGER_APPROVAL must be "off" or "required", not ")";
        message += one_line(text);
        message += '"';
        throw Error("ESettings", message);
    }
}

bool manager_approval_required() noexcept { return required; }

}  // namespace dz::services
