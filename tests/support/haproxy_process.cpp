/*
 * Runs haproxy as a child process and turns its statistics page and its log output into values a
 * test can check. start() forks the child with two pipes for its output, hands their read ends to
 * a reader thread, then polls until the balanced port and the statistics page both answer. From
 * then on the reader appends finished lines to lines_ under mutex_, which the log queries copy
 * from, while the server state queries ask the page afresh on each call. The destructor depends on
 * killing the child before joining the reader.
 */
#include "support/haproxy_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

extern char** environ;

namespace dz::test {

namespace {

using namespace std::chrono_literals;

// Keeps empty fields, so column positions stay aligned with the header. getline yields nothing
// after a final separator, hence the extra part: "a,b," gives "a", "b" and "".
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    if (!text.empty() && text.back() == by) parts.emplace_back();
    return parts;
}

// The statistics page as CSV rows of the backend's servers, by column name.
std::vector<std::map<std::string, std::string>> server_rows(std::uint16_t stats_port) {
    std::vector<std::map<std::string, std::string>> rows;
    std::string body;
    try {
        // HTTP/1.0: the page then ends with the connection, not in chunks.
        HttpClient client(stats_port);
        client.send_raw("GET /;csv HTTP/1.0\r\n\r\n");
        const auto r = client.read_response(5s);
        if (!r || r->status != 200) return rows;
        body = r->body;
    } catch (const std::exception&) {
        // A failed connection looks the same as an empty page, which lets start() and wait_state()
        // simply try again.
        return rows;
    }
    std::istringstream in(body);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        // The header row begins with "# " and names the columns for the rows after it, so values
        // are found by name and not by position.
        if (line.rfind("# ", 0) == 0) {
            names = split(line.substr(2), ',');
            continue;
        }
        const auto values = split(line, ',');
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
            row[names[i]] = values[i];
        // The page also has a total row for each side of a proxy; those are not servers. A column
        // absent from the row reads as an empty string.
        if (row["pxname"] == "dazavud" && row["svname"] != "BACKEND" && row["svname"] != "FRONTEND")
            rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

HaproxyProcess::HaproxyProcess(std::array<std::uint16_t, 3> instances) : instances_(instances) {
    // Process-wide: writing to a connection haproxy has closed then fails with an error instead of
    // ending the test program.
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "dazavud-lb-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
}

HaproxyProcess::~HaproxyProcess() {
    // The child's death closes the last write ends of the pipes, which is what ends reader_loop;
    // joining first would wait forever. The check on pid_ matters too, as kill with -1 would
    // signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (reader_.joinable()) reader_.join();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool HaproxyProcess::installed() { return std::system("command -v haproxy >/dev/null 2>&1") == 0; }

bool HaproxyProcess::start() {
    port_ = free_port();
    stats_port_ = free_port();
    // What Debian's /etc/haproxy/haproxy.cfg provides, reduced to a test's
    // needs: logs on standard output, one line per request.
    const auto global = folder_ / "global.cfg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // haproxy reads it.
    std::ofstream(global) << "global\n"
                             "    log stdout format raw local0\n"
                             "    maxconn 4096\n";
    const std::string config = std::string(DAZAVUD_SOURCE_DIR) + "/deploy/haproxy/dazavud.cfg";
    // With -db haproxy stays in the foreground, so the forked pid is the one to wait for and kill.
    std::vector<std::string> args{"haproxy", "-db", "-f", global.string(), "-f", config};
    std::vector<std::string> env_texts;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Inherited settings are dropped so that no duplicate name can compete with the values
        // added below.
        if (std::string_view(*e).rfind("DAZAVUD_", 0) != 0) env_texts.emplace_back(*e);
    }
    const auto local = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    env_texts.push_back("DAZAVUD_LB_BIND=" + local(port_));
    env_texts.push_back("DAZAVUD_LB_STATS=" + local(stats_port_));
    env_texts.push_back("DAZAVUD_A=" + local(instances_[0]));
    env_texts.push_back("DAZAVUD_B=" + local(instances_[1]));
    env_texts.push_back("DAZAVUD_C=" + local(instances_[2]));
    // Prepared before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> argv;
    // argv and envp point into the strings of args and env_texts, so neither vector may change
    // from here until the exec.
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // The dup2 copies in the child lose the close-on-exec flag, so output survives the exec, while
    // other programs the test starts cannot inherit a write end and hold the pipe open.
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) return false;
    // Taken before the fork so the child can tell whether its parent died before prctl took
    // effect, in which case no signal would come. The death signal is tied to the thread that
    // forked, so that thread must outlive haproxy.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execvpe("haproxy", argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must give up its own write ends, or the reader would never see end of file.
    pid_ = pid;
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { reader_loop(o, e); });
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child has been reaped here, so its number may be reused; -1 stops the destructor
            // from signalling it.
            pid_ = -1;
            return false;
        }
        if (port_accepts(port_) && !server_rows(stats_port_).empty()) return true;
    }
    // On a timeout the child is left running for the destructor to kill, and its output remains
    // readable.
    return false;
}

void HaproxyProcess::reader_loop(int out_fd, int err_fd) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<char, 65536> buffer{};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other stream goes on alone until it
                // closes too.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // Taken before the lock, so waiting for a query does not shift the times. Lines
            // completed by the same read share them.
            const auto at = std::chrono::steady_clock::now();
            const auto wall = std::chrono::system_clock::now();
            const std::lock_guard lock(mutex_);
            // Each stream has its own remainder, so stdout and stderr never mix within a line.
            // Reading "ab\ncd" stores "ab" and keeps "cd"; a later "ef\n" completes "cdef".
            std::string& text = partial_[i];
            text.append(buffer.data(), static_cast<std::size_t>(n));
            std::size_t from = 0;
            for (auto end = text.find('\n'); end != std::string::npos;
                 end = text.find('\n', from)) {
                lines_.push_back({at, wall, text.substr(from, end - from)});
                from = end + 1;
            }
            text.erase(0, from);
            changed_.notify_all();
        }
    }
}

std::map<std::string, std::string> HaproxyProcess::states() const {
    std::map<std::string, std::string> states;
    for (auto& row : server_rows(stats_port_)) states[row["svname"]] = row["status"];
    return states;
}

// Empty when the server or the column is unknown, or when the page does not answer.
std::string HaproxyProcess::stat(const std::string& server, const std::string& column) const {
    for (auto& row : server_rows(stats_port_)) {
        if (row["svname"] == server) return row[column];
    }
    return {};
}

bool HaproxyProcess::wait_state(const std::string& server, std::string_view state,
                                std::chrono::milliseconds timeout) const {
    for (const auto until = std::chrono::steady_clock::now() + timeout;;
         std::this_thread::sleep_for(50ms)) {
        const auto all = states();
        const auto it = all.find(server);
        // A prefix match, so "UP" also accepts "UP 1/2". The state is checked before the deadline,
        // so even a zero timeout gets one look.
        if (it != all.end() && it->second.rfind(state, 0) == 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

std::vector<LoggedLine> HaproxyProcess::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<BalancedRequest> HaproxyProcess::requests() const {
    std::vector<BalancedRequest> all;
    for (const auto& line : lines()) {
        if (auto r = parse_request(line.text)) all.push_back(std::move(*r));
    }
    return all;
}

std::optional<LoggedLine> HaproxyProcess::wait_line(std::string_view text,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<LoggedLine> found;
    // The search runs before any waiting, so a line that arrived earlier is found at once. The
    // lock is released during the wait, which lets the reader add lines.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (line.text.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::string HaproxyProcess::transcript() const {
    std::string all;
    for (const auto& line : lines()) all += line.text + "\n";
    return all;
}

std::optional<BalancedRequest> HaproxyProcess::parse_request(std::string_view line) {
    // 127.0.0.1:40422 [16/Dec/2026:05:50:01.123] dazavud dazavud/a 0/0/0/2/2 200 187 - - ----
    //   1/1/0/0/0 0/0 "GET /api/x HTTP/1.1"
    static const std::regex format(
        R"(^\S+ \[(\d+/\w+/\d+:\d+:\d+:\d+)\.(\d+)\] \S+ dazavud/(\S+) (-?\d+)/(-?\d+)/(-?\d+)/)"
        R"(-?\d+/\+?-?\d+ (-?\d+) \d+ \S+ \S+ (\S{4}) \d+/\d+/\d+/\d+/(\+?)(\d+) \d+/\d+ )"
        R"("(\S+) (\S+)[^"]*"$)");
    std::match_results<std::string_view::const_iterator> m;
    // Only the devices' backend: the statistics page logs its requests too.
    if (!std::regex_match(line.begin(), line.end(), m, format)) return std::nullopt;
    std::tm tm{};
    if (::strptime(m[1].str().c_str(), "%d/%b/%Y:%H:%M:%S", &tm) == nullptr) return std::nullopt;
    // The log gives local time without a daylight saving mark; -1 lets mktime work it out.
    tm.tm_isdst = -1;
    BalancedRequest r;
    r.accepted = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
                 std::chrono::milliseconds(std::stoi(m[2].str()));
    r.server = m[3].str();
    long long before_server = 0;
    // A phase that was never reached is logged as -1 and counts as zero. With 2/10/1 and an accept
    // at 01.123 the request was sent at 01.136; with 2/-1/-1 it would be 01.125.
    for (int step = 4; step <= 6; ++step) before_server += std::max(0, std::stoi(m[step].str()));
    r.sent = r.accepted + std::chrono::milliseconds(before_server);
    r.status = std::stoi(m[7].str());
    r.termination = m[8].str();
    // "+1" in the log means one retry that ended on another server, giving redispatched true and
    // retries 1.
    r.redispatched = m[9].length() > 0;
    r.retries = std::stoi(m[10].str());
    r.method = m[11].str();
    r.path = m[12].str();
    return r;
}

}  // namespace dz::test
