// dazavud: start-up. Settings, connection definitions, port, then the console.
//
// Exit status: 0 when the console ends or when the start-up handler reported
// an error as "Kind: message" on standard output; 1 when start-up failed before
// that handler (cipher key, settings file, connection definitions, the
// waiters' sign-in settings, a local database whose schema is newer than this
// executable), with the reason on standard error.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/numbers.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "data/UFuncoes.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "data/regional.hpp"
#include "host/RunServer.hpp"
#include "host/uConfigurarConexaoINI.hpp"
#include "services/audit.hpp"
#include "services/events.hpp"
#include "services/manager_approval.hpp"
#include "services/print_queue.hpp"
#include "services/waiter_signin.hpp"
#include "web/ServerLog.hpp"

namespace {

constexpr std::uint16_t kDefaultPort = 8080;

// The port setting as a decimal integer: empty means 8080; anything else that
// is not a whole number from 0 to 65535 is a conversion error.
std::uint16_t port_from_setting(std::string_view text) {
    if (text.empty()) {
        return kDefaultPort;
    }
    if (!dz::is_integer_text(text)) {
        dz::throw_not_integer(text);
    }
    // A whole number outside the port range, however long, gets the port's own message.
    const auto value = dz::to_int64(text);
    if (!value || *value < 0 || *value > 65535) {
        throw dz::ConvertError("'" + std::string(text) +
                               "' is not a valid port number (0 to 65535)");
    }
    return static_cast<std::uint16_t>(*value);
}

void report(std::ostream& to, std::string_view kind, std::string_view message) {
    to << kind << ": " << dz::one_line(message) << std::endl;
}

// What the local store's keeper has to say goes to the console and the log alike.
void report_local_store(dz::data::local_store::Severity severity, const std::string& text) {
    const std::string line = dz::one_line(text);
    std::cout << line << std::endl;
    switch (severity) {
        case dz::data::local_store::Severity::info:
            dz::web::log::info(line);
            break;
        case dz::data::local_store::Severity::warning:
            dz::web::log::warn(line);
            break;
        case dz::data::local_store::Severity::error:
            dz::web::log::error(line);
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Console lines must reach a pipe or a service log as they are written,
    // not when a block buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Kept migrated until the program ends (its retries stop before the exit).
    std::optional<dz::data::local_store::Keeper> local_store;
    // Purges the audit trail hourly; stops before the keeper does.
    std::optional<dz::services::audit::Retention> audit_retention;
    // Writes the audit trail's rows; stops before the keeper does.
    std::optional<dz::services::audit::Writer> audit_writer;
    // Listens for what changed, for the devices' event streams.
    std::optional<dz::services::events::Feed> event_feed;

    // Steps before the start-up handler: an error here ends the program with status 1.
    try {
        dz::host::set_forced_command("");
        dz::data::install_cipher_key_from_environment();
        dz::data::install_regional(dz::data::Regional::from_environment());
        const auto waiter_signin = dz::services::waiter_signin::settings_from_environment();
        dz::services::configure_manager_approval_from_environment();
        const bool has_settings = dz::host::VerificarConfiguracao();
        if (!has_settings) {
            dz::host::set_forced_command("exit");
        }
        dz::data::RegistrarConexoes();
        // A run that only wrote the settings file serves nothing.
        if (has_settings) {
            if (waiter_signin.mode == dz::services::waiter_signin::Mode::required) {
                // The tokens live in the local database: without one, no waiter could write.
                if (!dz::data::local_store::configured()) {
                    throw dz::Error("ESettings",
                                    "DAZAVUD_WAITER_SIGNIN=required needs the local database "
                                    "(PARAM03/PARAM04 of the settings file), which keeps the "
                                    "waiters' sign-in tokens");
                }
                std::cout << "Waiter sign-in required: writes need a waiter's token, and the "
                             "users are sent without passwords."
                          << std::endl;
            }
            dz::services::waiter_signin::configure(waiter_signin);
            if (dz::services::manager_approval_required()) {
                std::cout << "Manager approval required: cancelling or reducing a printed item, "
                             "removing its add-ons and printing its ticket again."
                          << std::endl;
            }
            local_store.emplace(report_local_store);
            event_feed.emplace();
            if (dz::data::local_store::configured()) audit_writer.emplace();
            audit_retention.emplace([](const std::string& text) {
                report_local_store(dz::data::local_store::Severity::info, text);
            });
            dz::services::print_queue::Timing timing;
            // How long a queued ticket may wait for its printer before the console says so.
            if (const auto s = dz::env_number("DAZAVUD_PRINT_WAIT_WARN_S", 1, 86400))
                timing.waiting_too_long = std::chrono::seconds(*s);
            dz::services::print_queue::start(
                [](const std::string& text) {
                    report_local_store(dz::data::local_store::Severity::warning, text);
                },
                timing);
        }
    } catch (const dz::Error& e) {
        std::cerr << "dazavud: start-up failed: ";
        report(std::cerr, e.kind(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "dazavud: start-up failed: ";
        report(std::cerr, "Exception", e.what());
        return 1;
    }

    // The start-up handler: the port, the web module (installed by RunServer)
    // and the console. Whatever escapes is one line on the console, status 0.
    try {
        const std::uint16_t port = port_from_setting(dz::settings().PortServer);
        dz::host::RunServer(port, argc, argv);
    } catch (const dz::Error& e) {
        report(std::cout, e.kind(), e.what());
    } catch (const std::bad_alloc& e) {
        report(std::cout, "EOutOfMemory", e.what());
    } catch (const std::system_error& e) {
        report(std::cout, "EOSError", e.what());
    } catch (const std::exception& e) {
        report(std::cout, "Exception", e.what());
    } catch (...) {
        report(std::cout, "Exception", "unknown error");
    }
    dz::services::print_queue::stop();
    return 0;
}
