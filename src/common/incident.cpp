#include "common/incident.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>

#include "common/error.hpp"
#include "common/text.hpp"

namespace dz {

namespace {

std::atomic<ErrorLogWriter> error_log{nullptr};

// Ids need only tell incidents apart in one log, not be secret: a per-thread
// generator seeded once from the clock, the thread and the device.
std::uint32_t next_id() {
    thread_local std::mt19937 generator([] {
        std::random_device device;
        const auto now =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq seed{device(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32U)};
        return std::mt19937(seed);
    }());
    return static_cast<std::uint32_t>(generator());
}

}  // namespace

void set_error_log(ErrorLogWriter writer) noexcept { error_log.store(writer); }

void log_error(std::string_view line) {
    if (const ErrorLogWriter write = error_log.load()) {
        write(line);
    } else {
        std::cerr << one_line(line) << '\n';
    }
}

std::string incident_label(std::string_view id) {
    std::string label = "(ocorrência ";
    label.append(id).push_back(')');
    return label;
}

std::string record_incident(std::string_view detail) {
    std::string id;
    append_hex(id, next_id(), 8);
    std::string line(detail);
    line.append(" ").append(incident_label(id));
    log_error(line);
    return id;
}

std::string failure_kind(const std::exception& e) {
    const auto* ours = dynamic_cast<const Error*>(&e);
    return ours != nullptr ? ours->kind() : std::string("Exception");
}

std::string failure_line(const std::exception& e) {
    std::string line = "[";  // piece by piece: GCC 12 warns on a literal-first operator+ chain
    line.append(failure_kind(e)).append("] ").append(e.what());
    return line;
}

std::string answerable_message(const std::exception& e, std::string_view log_line) {
    const auto* ours = dynamic_cast<const Error*>(&e);
    if (ours != nullptr && !ours->hides_detail()) {
        log_error(log_line);
        return e.what();
    }
    const std::string id = record_incident(log_line);
    std::string shown = ours != nullptr ? ours->public_message() : std::string(kFalhaInterna);
    return shown.append(" ").append(incident_label(id));
}

}  // namespace dz
