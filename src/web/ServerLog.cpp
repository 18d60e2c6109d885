#include "web/ServerLog.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/text.hpp"

namespace dz::web::log {

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{10} * 1024 * 1024;
constexpr std::size_t kMaxFiles = 5;
constexpr auto kFlushEvery = std::chrono::seconds(1);

std::string resolve_directory() {
    if (const char* dir = std::getenv("DAZAVUD_LOG_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
}

spdlog::level::level_enum level_from_environment() {
    const char* text = std::getenv("DAZAVUD_LOG_LEVEL");
    if (text == nullptr || *text == '\0') return spdlog::level::info;
    const std::string_view name(text);
    if (name == "debug") return spdlog::level::debug;
    if (name == "warn") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    if (name == "off") return spdlog::level::off;
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger() {
    const auto path = (std::filesystem::path(directory()) / "dazavud.log").string();
    std::shared_ptr<spdlog::logger> logger;
    try {
        auto sink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kMaxFileBytes, kMaxFiles);
        logger = std::make_shared<spdlog::logger>("dmvcframework", std::move(sink));
    } catch (const spdlog::spdlog_ex&) {
        // A folder we may not write to must not stop the server: log nowhere.
        logger = std::make_shared<spdlog::logger>("dmvcframework");
    }
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %l [%n] %v");
    logger->set_level(level_from_environment());
    logger->flush_on(spdlog::level::err);
    // Whoever watches the file sees each entry within a second, quiet hours
    // included, not only once stdio's buffer happens to fill.
    spdlog::register_logger(logger);
    spdlog::flush_every(kFlushEvery);
    return logger;
}

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = make_logger();
    return *instance;
}

}  // namespace

std::string directory() {
    static const std::string dir = resolve_directory();
    return dir;
}

namespace {

// Every entry is one line whatever its values hold (a decoded path, a header,
// a user name, a store's message), so none can forge an entry of its own.
void write(spdlog::level::level_enum level, std::string_view message) {
    spdlog::logger& to = logger();
    if (!to.should_log(level)) return;
    if (needs_one_line_escape(message)) {
        to.log(level, "{}", one_line(message));
    } else {
        to.log(level, "{}", message);
    }
}

}  // namespace

void debug(std::string_view message) { write(spdlog::level::debug, message); }

void info(std::string_view message) { write(spdlog::level::info, message); }

void warn(std::string_view message) { write(spdlog::level::warn, message); }

void error(std::string_view message) { write(spdlog::level::err, message); }

void flush() { logger().flush(); }

}  // namespace dz::web::log
