// The operator console, driven in-process through streams, with the server
// checked over real loopback HTTP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "common/error.hpp"
#include "host/RunServer.hpp"
#include "host/uWebDazavud.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "web/ServerLog.hpp"

namespace dz::host {
namespace {

// Feeds lines, arguments, signals or a forced command to RunServer and compares what it prints
// with the expected text, while an authenticated GET on /api shows whether the port really
// answers. Console bundles a port, the product object, its options and an output buffer; run()
// drives a whole session and returns the text. Tests that look at the server in mid-session put
// RunServer on another thread, wait in SyncOut for a prompt to appear and then act. The log
// directory, the forced command and the signals belong to the whole process, so these tests cannot
// share it side by side.
const std::string kLogDir = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("dazavud-console-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Set while statics are initialised, before a test can start a server; the 1 replaces a value
    // inherited from the shell. The process id in the path keeps parallel test programs out of
    // each other's log.
    setenv("DAZAVUD_LOG_DIR", dir.c_str(), 1);
    return dir.string();
}();

constexpr const char* kPassword = "K9#mTq2!xLp4Zr8w";

using dz::test::free_port;

// An output stream other threads may read while RunServer writes.
class SyncOut : public std::streambuf {
  public:
    // Returns a copy made under the lock, so the caller can search it while the console goes on
    // writing.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Polls a fresh copy of the whole text every 10 ms. Text printed before the call counts too,
    // so the needle must be one that can only appear after the step being waited for.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  protected:
    // No put area is set up, so a character written singly lands here at once and nothing waits in
    // a buffer outside the lock. An eof argument carries no character and stores nothing.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock(mutex_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }
    // A block goes in under one lock: a reader sees the whole block or none of it.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

  private:
    // Mutable because text() is const and still has to lock.
    mutable std::mutex mutex_;
    std::string text_;
};

struct Console {
    explicit Console(std::uint16_t p = free_port())
        : port(p), web(web::Credentials{"varentis", std::string(kPassword)}) {
        options.port = port;
        // Half of the ten seconds the signal tests give RunServer to return.
        options.stop_wait = std::chrono::seconds(5);
    }

    // Blocks until RunServer returns. The result is everything in the buffer since this Console
    // was made, so a second run would return the first one's text as well.
    std::string run(const std::string& input, std::vector<std::string> args = {}) {
        std::istringstream in(input);
        std::ostream out(&buffer);
        std::vector<char*> argv;
        args.insert(args.begin(), "dazavud");
        argv.reserve(args.size() + 1);
        // The pointers lead into the strings of args, so the program name has to be inserted
        // before this loop: a later insert could move the strings and leave argv dangling.
        for (auto& arg : args) argv.push_back(arg.data());
        RunServer(web, options, static_cast<int>(argv.size()), argv.data(), in, out);
        return buffer.text();
    }

    // True only for a 200 with the right credentials. A refused connection arrives as an exception
    // and counts as not serving.
    [[nodiscard]] bool serving() const {
        try {
            dz::test::HttpClient client(port);
            return client
                       .request("GET", "/api",
                                {{"Authorization",
                                  dz::test::basic_authorization("varentis", kPassword)}})
                       .status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::uint16_t port;
    TWebDazavud web;
    web::ServerOptions options;
    SyncOut buffer;
};

std::string banner() {
    return "** DMVCFramework Server ** build 3.2.3-radium-beta\nWrite \"quit\" or \"exit\" to "
           "shutdown the server\n";
}

// Nine lines go in but ten commands run, because a start without arguments comes first; the typed
// "start" therefore finds the server running. Case is ignored, leading blanks are not: " start" is
// unknown and its blank shows as a second space. After the stop, quit still prints its two closing
// lines.
TEST(ConsoleCommands, TheCommandTableWithItsExactMessages) {
    Console console;
    const std::string p = std::to_string(console.port);
    const std::string out =
        console.run("start\n start\n\nSTART\nVersion\nstop\nstop\nbogus\nquit\n");
    EXPECT_EQ(out, banner() + "#> Starting server on port " + p +
                       "...\n#> done!\n"
                       "-> #> Server already running on port " +
                       p +
                       "...\n"
                       "-> #> Unknown command:  start\n"
                       "-> #> Unknown command: \n"
                       "-> #> Server already running on port " +
                       p +
                       "...\n"
                       "-> #> 3.2.3-radium-beta\n"
                       "-> #> Stopping server...\n#> done!\n"
                       "-> #> Server not running\n"
                       "-> #> Unknown command: bogus\n"
                       "-> #> Stop listening...\n#> Shutting down...\n");
}

TEST(ConsoleCommands, FirstArgumentReplacesStart) {
    Console console;
    std::promise<std::string> done;
    // A pipe keeps the console waiting, so the server's state can be looked at.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The filebuf takes over the read end and closes it when destroyed; the write end stays with
    // the test.
    __gnu_cxx::stdio_filebuf<char> pipe_buffer(fds[0], std::ios::in);
    std::istream in(&pipe_buffer);
    std::thread runner([&] {
        std::ostream out(&console.buffer);
        std::string name = "dazavud", arg = "version";
        char* argv[] = {name.data(), arg.data()};
        RunServer(console.web, console.options, 2, argv, in, out);
    });
    // The trailing prompt shows that the command is finished. The "#> " in front matters, since
    // the banner holds the same version text without it.
    ASSERT_TRUE(console.buffer.wait_for("#> 3.2.3-radium-beta\n-> "));
    EXPECT_FALSE(console.serving());
    ASSERT_EQ(::write(fds[1], "start\n", 6), 6);
    // "version" prints no "done!", so this match can only come from the start just written to the
    // pipe.
    ASSERT_TRUE(console.buffer.wait_for("done!\n-> "));
    EXPECT_TRUE(console.serving());
    ASSERT_EQ(::write(fds[1], "exit\n", 5), 5);
    runner.join();
    ::close(fds[1]);
    EXPECT_FALSE(console.serving());
    // First and last match at the same place: the server was started once, by the typed line and
    // not by an implied start as well.
    EXPECT_EQ(console.buffer.text().find("Starting server"),
              console.buffer.text().rfind("Starting server"));
}

TEST(ConsoleCommands, ForcedExitRunsOneCommandAndReturnsWithoutInput) {
    Console console;
    set_forced_command("exit");
    const std::string p = std::to_string(console.port);
    std::string out;
    // An exception must not leave the test here, or the forced command would stay set for the
    // tests that follow.
    EXPECT_NO_THROW(out = console.run(""));
    set_forced_command("");
    // No "-> " appears, because the console never prompts for a line. Without the forced command,
    // the same empty input would leave the server running until a signal.
    EXPECT_EQ(out, banner() + "#> Starting server on port " + p +
                       "...\n#> done!\n#> Stop listening...\n#> Shutting down...\n");
}

TEST(ConsoleCommands, StartWritesTheServerLog) {
    Console console;
    (void)console.run("quit\n");
    // Flushed first, so that the line is in the file when it is read.
    web::log::flush();
    std::ifstream file(std::filesystem::path(kLogDir) / "dazavud.log");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Other tests of this process log to the same file; the port ties the line to this run.
    EXPECT_NE(text.find("[dmvcframework] Server started on port " + std::to_string(console.port)),
              std::string::npos)
        << text;
}

TEST(ConsoleCommands, PortInUseLeavesRunServerAsASocketError) {
    Console holder;
    holder.options.port = holder.port;
    web::HttpServer blocker(holder.web.pipeline(), holder.options);
    blocker.start();
    Console console(holder.port);
    try {
        (void)console.run("quit\n");
        FAIL() << "RunServer returned";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ESocketError");
    }
    // run() threw instead of returning its text, so the buffer is read directly.
    const std::string out = console.buffer.text();
    EXPECT_NE(out.find("#> Starting server on port " + std::to_string(holder.port) + "...\n"),
              std::string::npos);
    EXPECT_EQ(out.find("done!"), std::string::npos);
}

TEST(ConsoleCommands, MissingPasswordIsSaidOnceAtStart) {
    Console console;
    // This object replaces console.web; Console lends just its options and its buffer. With
    // "version" as argument no server is started, and the warning must come all the same.
    TWebDazavud no_password(web::Credentials{"varentis", std::nullopt});
    std::istringstream in("quit\n");
    std::ostream out(&console.buffer);
    std::string name = "dazavud", arg = "version";
    char* argv[] = {name.data(), arg.data()};
    RunServer(no_password, console.options, 2, argv, in, out);
    const std::string text = console.buffer.text();
    EXPECT_NE(text.find("DAZAVUD_HTTP_PASSWORD is not set"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST(ConsoleSignals, AtEndOfInputTheServerServesUntilSigterm) {
    Console console;
    auto finished = std::async(std::launch::async, [&] { return console.run(""); });
    ASSERT_TRUE(console.buffer.wait_for("done!\n-> "));
    // The console has met the end of its input; the server goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(console.serving());
    // A wait of zero only asks: timeout means RunServer has not returned.
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // RunServer must have its handler in place by now; the default action of SIGTERM would end the
    // whole test program.
    std::raise(SIGTERM);
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // One prompt only: the end of input is not answered with another.
    EXPECT_EQ(finished.get().substr(banner().size()),
              "#> Starting server on port " + std::to_string(console.port) +
                  "...\n#> done!\n-> #> Stop listening...\n#> Shutting down...\n");
    EXPECT_FALSE(console.serving());
}

TEST(ConsoleSignals, SigintEndsTheWaitForInput) {
    Console console;
    // A pipe that never delivers a line: the console blocks in its read.
    static int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Never destroyed: the console's reader may still be inside its read() when
    // the program ends, and closing the stream under it would be a race.
    static auto* const pipe_buffer = new __gnu_cxx::stdio_filebuf<char>(fds[0], std::ios::in);
    static auto* const in_stream = new std::istream(pipe_buffer);
    std::istream& in = *in_stream;
    auto finished = std::async(std::launch::async, [&] {
        std::ostream out(&console.buffer);
        std::string name = "dazavud";
        char* argv[] = {name.data()};
        RunServer(console.web, console.options, 1, argv, in, out);
    });
    ASSERT_TRUE(console.buffer.wait_for("done!\n-> "));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::raise(SIGINT);
    // The write end is still open and no line was sent, so only the signal can have ended the
    // wait.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(console.buffer.text().find("#> Stop listening...\n#> Shutting down...\n"),
              std::string::npos);
    // Let the reader left in its read see the end of input and finish.
    ::close(fds[1]);
}

}  // namespace
}  // namespace dz::host
