/*
 * Runs the server executable as a child process in a temporary folder and lets a test drive it and
 * watch it. The constructor prepares the folder and an environment map, and start copies that map
 * into the child, so settings and environment changes belong before it. From then on a reader
 * thread drains both output pipes into strings under mutex_ and signals changed_, which the
 * waiting methods rely on. The exit status is reaped by waitpid once and kept in status_, which
 * stop and wait_exit report. StoreServer chains these steps for one database and sends its
 * requests over HTTP.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "data/UFuncoes.hpp"
#include "support/pg_cluster.hpp"

extern char** environ;

namespace dz::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Setting the descriptor to -1 makes a second call harmless; closing the same number twice could
// close a file opened in between.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Exit code 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137 and by SIGTERM (15) gives
// 143.
int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

// The cluster's socket directory stands in for both host names. The values follow the field order
// of IniValues, so reordering that struct would silently swap them.
IniValues cluster_settings(const std::string& db, std::uint16_t port) {
    const std::string& host = PgCluster::instance().socket_dir();
    return {host, db, host, PgCluster::local_database(), std::to_string(port)};
}

HeaderList test_user_authorization() {
    return {{"Authorization", basic_authorization(kTestHttpUser, kTestHttpPassword)}};
}

// Binding to port 0 makes the kernel choose, and getsockname tells which number it chose. The
// socket is closed before returning so the child can bind the port; nothing reserves it meanwhile.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        fail("bind to a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A completed connect is the whole test: the connection is closed without sending a byte, so the
// server sees a client that asks nothing. A failure to create the socket also counts as false.
bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The lock belongs to the open file, so the kernel drops it when the descriptor closes, even after
// a crash. The file itself stays: deleting it would let one test lock the old file while another
// locks a new one of the same name.
PortLock::PortLock(std::uint16_t port) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("dazavud-test-port-" + std::to_string(port) + ".lock");
    // Without O_CLOEXEC a server started meanwhile would inherit the descriptor and hold the lock
    // after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        fail("open " + path.string());
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close_fd(fd_);
            fail("lock " + path.string());
        }
    }
}

PortLock::~PortLock() { close_fd(fd_); }

ServerProcess::ServerProcess() {
    // A write to the console of a child that has ended must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);

    // mkdtemp writes the chosen name over the six X characters, hence a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "dazavud-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    folder_ = pattern;

    // A hard link when the temporary folder is on the same file system, a copy otherwise.
    std::error_code ec;
    std::filesystem::create_hard_link(DAZAVUD_BINARY, binary(), ec);
    // Permissions are set on the copy alone; a hard link shares them with the built binary, which
    // must stay as it is.
    if (ec) {
        std::filesystem::copy_file(DAZAVUD_BINARY, binary());
        std::filesystem::permissions(binary(), std::filesystem::perms::owner_all);
    }

    // The split is at the first '=', so "A=b=c" becomes name "A" with value "b=c".
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) {
            env_[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
    }
    // Set after the inherited variables so that these win over whatever the test's own environment
    // holds.
    env_["DAZAVUD_CIPHER_KEY"] = kTestCipherKey;
    env_["DAZAVUD_HTTP_USER"] = kTestHttpUser;
    env_["DAZAVUD_HTTP_PASSWORD"] = kTestHttpPassword;
    env_["DAZAVUD_DB_PASSWORD"] = "test-db-secret";
    env_["DAZAVUD_LOCALDB_PASSWORD"] = "test-localdb-secret";
    env_["DAZAVUD_LOG_DIR"] = folder_.string();
    env_["LC_ALL"] = "pt_BR.UTF-8";
}

// The order matters: killing the child closes its pipe ends, which lets reader_loop finish, and
// only then can the join return.
ServerProcess::~ServerProcess() {
    kill_now();
    close_fd(stdin_fd_);
    join_reader();
    if (std::getenv("DAZAVUD_KEEP_TEST_DIRS") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// A test may give the child a missing or unusable key on purpose; the file is then enciphered with
// kTestCipherKey so it can still be written. Change the key before calling this, or the file and
// the child will disagree.
void ServerProcess::write_settings(const IniValues& values) {
    // Encipher with the key the child will read the file with.
    const auto key = env("DAZAVUD_CIPHER_KEY");
    dz::data::install_cipher_key(
        key && !dz::data::cipher_key_problem(*key) ? *key : std::string(kTestCipherKey));
    std::string text = "[APPSRV]\n";
    text += "PARAM01=" + dz::data::CifrarTexto("C", values.host_server) + "\n";
    text += "PARAM02=" + dz::data::CifrarTexto("C", values.database_server) + "\n";
    text += "PARAM03=" + dz::data::CifrarTexto("C", values.host_dbtirvel) + "\n";
    text += "PARAM04=" + dz::data::CifrarTexto("C", values.database_dbtirvel) + "\n";
    if (values.port) {
        text += "PARAM05=" + *values.port + "\n";
    }
    write_ini(text);
}

void ServerProcess::write_ini(std::string_view text) {
    std::ofstream out(ini_path(), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + ini_path().string());
    }
}

std::optional<std::string> ServerProcess::read_ini() const {
    std::ifstream in(ini_path(), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

void ServerProcess::set_env(const std::string& name, const std::string& value) {
    env_[name] = value;
}

// The variable is then absent from the child even if the test process has it.
void ServerProcess::unset_env(const std::string& name) { env_.erase(name); }

std::optional<std::string> ServerProcess::env(const std::string& name) const {
    const auto it = env_.find(name);
    if (it == env_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Works once per object: pid_ stays set after the child ends, so a second call throws.
void ServerProcess::start(const std::vector<std::string>& args) {
    if (pid_ > 0) {
        throw std::logic_error("ServerProcess::start: already started");
    }
    // Everything the child needs is prepared before fork: the child of a
    // threaded process may only make async-signal-safe calls.
    const std::string exe = binary().string();
    const std::string dir = folder_.string();
    std::vector<std::string> arg_texts{exe};
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    // These pointers lead into arg_texts, as envp's do into env_texts, so each list of strings is
    // complete before its pointers are taken and stays untouched until execve.
    std::vector<char*> argv;
    argv.reserve(arg_texts.size() + 1);
    for (auto& a : arg_texts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env_) {
        env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& e : env_texts) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // Close-on-exec keeps these ends out of other children, where a stray copy could hold a stream
    // open. The dup2 copies on 0, 1 and 2 lack the flag and so survive execve.
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // The child dies with the test, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died before prctl took effect, no death signal would come; a changed parent
        // id reveals that. Linux ties the signal to the thread that forked, so call start from a
        // thread that outlives the child.
        if (::getppid() != parent) {
            ::_exit(126);
        }
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Relative paths in the child resolve inside its folder. Status 126 means this preparation
        // failed, 127 that execve did; _exit avoids running the test's own exit handlers in the
        // child.
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent gives up the child's pipe ends: while it held a write end, the reader would never
    // see the end of that stream.
    pid_ = pid;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    reader_ = std::thread([this, o = out[0], e = err[0]] { reader_loop(o, e); });
}

bool ServerProcess::start_listening(const IniValues& values, std::uint16_t port) {
    write_settings(values);
    start();
    return wait_for_port(port);
}

// Polling both pipes together keeps the child from blocking on a full one while the other is read.
// This thread owns both descriptors and closes them.
void ServerProcess::reader_loop(int out_fd, int err_fd) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<char, 4096> buffer{};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            // A hang-up may come without POLLIN, so any event leads to a read: it yields what is
            // left, then 0 at the end. The -1 stored then makes poll skip the entry.
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                const std::lock_guard lock(mutex_);
                (i == 0 ? stdout_ : stderr_).append(buffer.data(), static_cast<std::size_t>(n));
                changed_.notify_all();
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    // Set even after a poll failure, so that waiters wake instead of sitting out their time-outs.
    const std::lock_guard lock(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
}

void ServerProcess::join_reader() {
    if (reader_.joinable()) {
        reader_.join();
    }
}

// A pipe may accept part of the text, so the loop drops what was written and sends the rest.
void ServerProcess::write_stdin(std::string_view text) {
    if (stdin_fd_ < 0) {
        throw std::logic_error("ServerProcess: standard input is closed");
    }
    while (!text.empty()) {
        const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the child has gone; its exit status tells the test why
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ServerProcess::close_stdin() { close_fd(stdin_fd_); }

// Searches all output since the start, so text printed before the call counts at once. The second
// search tells a match from a wait that ended because the streams closed.
bool ServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return stdout_.find(text) != std::string::npos || streams_closed_;
    }) && stdout_.find(text) != std::string::npos;
}

bool ServerProcess::wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Another process may hold the port for a moment (a free port is only
    // free when it is asked for): the port counts once this process said its
    // listeners (the HTTPS one too) are open.
    const auto said_so = [&] {
        // rfind picks the latest start message, so a "done!" printed before it does not count.
        const std::string out = output();
        const auto at = out.rfind("Starting server on port ");
        return at != std::string::npos && out.find("done!", at) != std::string::npos;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        if (said_so() && port_accepts(port)) {
            return true;
        }
        if (!running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Reaps the child when it has ended; waitpid yields the status once, hence status_. Neither it nor
// pid_ is under mutex_, so keep these calls on one thread.
bool ServerProcess::running() {
    if (pid_ <= 0 || status_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return r == 0;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status_) {
        // The output is complete once both pipes reached their end.
        std::unique_lock lock(mutex_);
        // Bounded, because a process the child left behind could still hold the pipes; the status
        // is returned either way.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_closed_; });
    }
    return status_;
}

// With standard input already closed no "quit" is sent, yet the grace period still runs before
// SIGTERM. A child that was never started gives -1.
int ServerProcess::stop(std::chrono::milliseconds grace) {
    if (running()) {
        if (stdin_fd_ >= 0) {
            send_line("quit");
        }
        if (!wait_exit(grace)) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(std::chrono::seconds(5))) {
                kill_now();
            }
        }
    }
    return status_.value_or(-1);
}

void ServerProcess::kill_now() {
    // The check avoids signalling a pid already reaped, which the system may have given to another
    // process.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode_status(status);
    }
}

std::string ServerProcess::log() const {
    std::ifstream in(folder_ / "dazavud.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns a copy, since the reader thread may append as soon as the lock is released.
std::string ServerProcess::output() const {
    const std::lock_guard lock(mutex_);
    return stdout_;
}

std::string ServerProcess::errors() const {
    const std::lock_guard lock(mutex_);
    return stderr_;
}

// A failed start does not throw: listening_ stays false and the test can still show the
// transcript.
StoreServer::StoreServer(const std::string& db, const std::map<std::string, std::string>& env)
    : port_(free_port()) {
    for (const auto& [name, value] : env) process_.set_env(name, value);
    listening_ = process_.start_listening(cluster_settings(db, port_), port_);
}

HttpResponse StoreServer::request(std::string_view method, std::string_view target,
                                  HeaderList headers, std::string_view body) {
    // The caller's headers are added after the credentials and do not replace them.
    auto all = test_user_authorization();
    all.insert(all.end(), headers.begin(), headers.end());
    HttpClient client(port_);
    return client.request(method, target, all, body);
}

}  // namespace dz::test
