#include "host/RunServer.hpp"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "host/ServiceNotify.hpp"
#include "host/uWebDazavud.hpp"
#include "services/print_journal.hpp"
#include "web/HttpServer.hpp"
#include "web/ServerLog.hpp"
#include "web/SignalWatcher.hpp"
#include "web/http_types.hpp"

namespace dz::host {

namespace {

std::mutex forced_mutex;
std::string forced_command;

std::string forced() {
    std::lock_guard lock(forced_mutex);
    return forced_command;
}

enum class CommandResult { Continue, Break, Unknown };

// Lines of the console, read one at a time on a thread of their own so that a
// signal can end the wait. At the end of input the console stops reading and
// waits for a signal alone.
class ConsoleInput {
  public:
    explicit ConsoleInput(std::istream& in) : state_(std::make_shared<State>()) {
        // The reader may stay blocked in a read when we leave; it owns a share of
        // the state and never touches the console object.
        std::thread([state = state_, &in] {
            for (;;) {
                {
                    std::unique_lock lock(state->mutex);
                    state->changed.wait(lock, [&] { return state->wanted || state->closing; });
                    if (state->closing) return;
                    state->wanted = false;
                }
                std::string line;
                const bool ok = static_cast<bool>(std::getline(in, line));
                std::lock_guard lock(state->mutex);
                if (ok) {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    state->line = std::move(line);
                } else {
                    state->at_end = true;
                }
                state->changed.notify_all();
                if (!ok) return;
            }
        }).detach();
    }

    ~ConsoleInput() {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        state_->changed.notify_all();
    }

    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // The next line, or nothing when a signal asked the console to quit.
    std::optional<std::string> next_line() {
        std::unique_lock lock(state_->mutex);
        if (!state_->at_end && !state_->signalled) {
            state_->wanted = true;
            state_->changed.notify_all();
        }
        state_->changed.wait(lock, [&] { return state_->signalled || state_->line.has_value(); });
        if (state_->line) {
            std::string line = std::move(*state_->line);
            state_->line.reset();
            return line;
        }
        return std::nullopt;
    }

    void signal() {
        std::lock_guard lock(state_->mutex);
        state_->signalled = true;
        state_->changed.notify_all();
    }

    [[nodiscard]] bool signalled() const {
        std::lock_guard lock(state_->mutex);
        return state_->signalled;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool wanted = false;
        bool at_end = false;
        bool signalled = false;
        bool closing = false;
        std::optional<std::string> line;
    };
    std::shared_ptr<State> state_;
};

void message(std::ostream& out, const std::string& text) {
    out << "#> " << one_line(text) << std::endl;
}

// With a drain time set, a server about to stop first tells the load balancer
// (its readiness turns 503) and goes on serving until the balancer has seen
// it, so no request meets a closing connection.
void drain(web::Pipeline& pipeline, std::chrono::milliseconds time, std::ostream& out) {
    if (time.count() <= 0) return;
    pipeline.set_draining(true);
    message(out, "Draining for " + std::to_string(time.count()) + " ms...");
    std::this_thread::sleep_for(time);
}

CommandResult handle_command(const std::string& command, web::HttpServer& server,
                             web::Pipeline& pipeline, ServiceNotifier& notifier,
                             std::chrono::milliseconds drain_time, std::ostream& out) {
    if (command == "quit" || command == "exit") {
        notifier.stopping();
        if (server.listening()) drain(pipeline, drain_time, out);
        pipeline.enter_shutdown();
        message(out, "Stop listening...");
        server.stop_listening();
        message(out, "Shutting down...");
        return CommandResult::Break;
    }
    if (command == "version") {
        message(out, kFrameworkVersion);
        return CommandResult::Continue;
    }
    if (command == "stop") {
        if (!server.listening()) {
            message(out, "Server not running");
            return CommandResult::Continue;
        }
        drain(pipeline, drain_time, out);
        message(out, "Stopping server...");
        server.stop();
        pipeline.set_draining(false);
        notifier.stopped();
        message(out, "done!");
        return CommandResult::Continue;
    }
    if (command == "start") {
        const std::string port = std::to_string(server.port());
        if (server.listening()) {
            message(out, "Server already running on port " + port + "...");
            return CommandResult::Continue;
        }
        message(out, "Starting server on port " + port + "...");
        server.start();
        notifier.started();
        web::log::info("Server started on port " + port);
        message(out, "done!");
        return CommandResult::Continue;
    }
    if (command == "tickets" || command.starts_with("tickets ")) {
        const auto codmesa = to_int64(trim(std::string_view(command).substr(7)));
        if (!codmesa || *codmesa < 1 || *codmesa > INT32_MAX) {
            message(out, "Usage: tickets <table number>");
            return CommandResult::Continue;
        }
        // The journal's lines, table's last jobs oldest first, each as one console line.
        for (const std::string& line :
             services::journal::table_lines(static_cast<std::int32_t>(*codmesa))) {
            message(out, line);
        }
        return CommandResult::Continue;
    }
    return CommandResult::Unknown;
}

}  // namespace

void set_forced_command(std::string command) {
    std::lock_guard lock(forced_mutex);
    forced_command = std::move(command);
}

void RunServer(TWebDazavud& web, const web::ServerOptions& options, int argc, char** argv,
               std::istream& in, std::ostream& out) {
    ConsoleInput console(in);
    // SIGINT and SIGTERM act as "quit", also while the console waits for input.
    web::SignalWatcher signals([&console](int) { console.signal(); });

    out << "** DMVCFramework Server ** build " << kFrameworkVersion << std::endl;
    if (!web.has_password()) {
        out << "DAZAVUD_HTTP_PASSWORD is not set: no login can succeed until it is." << std::endl;
    }
    std::string current =
        argc >= 2 && argv[1] != nullptr ? std::string(argv[1]) : std::string("start");
    web::HttpServer server(web.pipeline(), options);
    ServiceNotifier notifier(server);
    out << R"(Write "quit" or "exit" to shutdown the server)" << std::endl;

    for (;;) {
        if (current.empty()) {
            if (console.signalled()) {
                current = "quit";
            } else {
                out << "-> " << std::flush;
                auto line = console.next_line();
                current = line ? std::move(*line) : std::string("quit");
            }
        }
        // A command that throws ends the loop; the server is destroyed on the way out.
        const CommandResult result = handle_command(web::to_lower(current), server, web.pipeline(),
                                                    notifier, options.drain, out);
        if (result == CommandResult::Unknown) message(out, "Unknown command: " + current);
        current = forced();
        if (result == CommandResult::Break) break;
    }
}

void RunServer(std::uint16_t port, int argc, char** argv, std::istream& in, std::ostream& out) {
    TWebDazavud web;
    RunServer(web, web::ServerOptions::from_environment(port), argc, argv, in, out);
}

void RunServer(std::uint16_t port, int argc, char** argv) {
    RunServer(port, argc, argv, std::cin, std::cout);
}

}  // namespace dz::host
