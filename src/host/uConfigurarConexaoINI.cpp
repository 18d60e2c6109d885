/*
 * Finds, reads and writes the INI settings file beside the executable, with the values held in
 * dz::settings(). At start-up VerificarConfiguracao loads an existing file through
 * LerConfiguracao, or else shows the connection dialog and saves its answers with
 * GravarConfiguracao. The first four values pass through CifrarTexto, with C on the way to the
 * file and D on the way back, while the port is plain text. Parsing and editing in the ini
 * namespace work on strings alone, and replace_file does the writing to disk.
 */
#include "host/uConfigurarConexaoINI.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "data/UFuncoes.hpp"
#include "host/uConfConexao.hpp"

namespace dz::host {

namespace ini {
namespace {

struct Line {
    enum class Kind { Other, Section, Key };
    Kind kind = Kind::Other;
    std::string name;   // section or key name
    std::string value;  // key value
};

// Blanks around a line, and the CR of a CRLF line end that split_lines leaves at its end.
std::string_view trim_line(std::string_view s) { return trim_end(trim_start(s), " \t\r"); }

// Sorts one line into section, key or anything else; blank lines, comments, an unclosed bracket
// and text without an equals sign are Other. Only the first = splits, so A=b=c gives the value
// b=c, and a semicolon after a value belongs to the value.
Line classify(std::string_view raw, bool first) {
    if (first && raw.substr(0, 3) == "\xEF\xBB\xBF") {
        raw.remove_prefix(3);  // a byte-order mark left by a text editor
    }
    const std::string_view s = trim_line(raw);
    Line line;
    if (s.empty() || s.front() == ';' || s.front() == '#') {
        return line;
    }
    if (s.front() == '[') {
        const auto close = s.find(']');
        if (close != std::string_view::npos) {
            line.kind = Line::Kind::Section;
            line.name = trim_line(s.substr(1, close - 1));
        }
        return line;
    }
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) {
        return line;
    }
    line.kind = Line::Kind::Key;
    line.name = trim_line(s.substr(0, eq));
    std::string_view value = trim_line(s.substr(eq + 1));
    // One matching pair of quotes comes off; the size test keeps a value that is a single quote
    // mark from being taken as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    line.value = value;
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// The earliest match in the file wins, also when a section name occurs twice. Keys before the
// first section header never match, and a missing key gives nullopt, unlike a key with an empty
// value.
std::optional<std::string> read_value(std::string_view text, std::string_view section,
                                      std::string_view key) {
    bool inside = false;
    bool first = true;
    for (const auto raw : split_lines(text)) {
        const Line line = classify(raw, first);
        first = false;
        if (line.kind == Line::Kind::Section) {
            inside = iequals(line.name, section);
        } else if (inside && line.kind == Line::Kind::Key && iequals(line.name, key)) {
            return line.value;
        }
    }
    return std::nullopt;
}

// Replaces or adds the given keys; comments, other keys and other sections keep their text and
// order. Line ends are dropped here and put back at the end, all as CRLF if the text held one CRLF
// anywhere.
std::string write_values(std::string_view text, std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::string> lines;
    for (const auto raw : split_lines(text)) {
        lines.emplace_back(raw.size() > 0 && raw.back() == '\r' ? raw.substr(0, raw.size() - 1)
                                                                : raw);
    }
    const bool crlf = text.find("\r\n") != std::string_view::npos;

    // The first section of that name: its header and the end of its lines.
    std::optional<std::size_t> header;
    std::size_t end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line line = classify(lines[i], i == 0);
        if (line.kind != Line::Kind::Section) {
            continue;
        }
        if (header) {
            end = i;
            break;
        }
        if (iequals(line.name, section)) {
            header = i;
        }
    }
    if (!header) {
        if (!lines.empty() && !trim_line(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.push_back("[" + std::string(section) + "]");
        header = lines.size() - 1;
        end = lines.size();
    }

    for (const auto& [key, value] : values) {
        std::optional<std::size_t> found;
        std::size_t last_key = *header;
        for (std::size_t i = *header + 1; i < end; ++i) {
            const Line line = classify(lines[i], false);
            if (line.kind == Line::Kind::Key) {
                last_key = i;
                if (iequals(line.name, key)) {
                    found = i;
                    break;
                }
            }
        }
        std::string entry = key + "=" + value;
        if (found) {
            lines[*found] = std::move(entry);
        } else {
            // A new key goes right after the section's last key, ahead of trailing blank lines.
            // With the header at 0, one key at 1, a blank at 2 and the next section at 3, it lands
            // at 2 and end moves from 3 to 4, so the next key's search still covers the whole
            // section.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_key + 1),
                         std::move(entry));
            ++end;
        }
    }

    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += crlf ? "\r\n" : "\n";
    }
    return out;
}

}  // namespace ini

namespace {

constexpr std::array<std::string_view, 4> kCipheredKeys = {"PARAM01", "PARAM02", "PARAM03",
                                                           "PARAM04"};
constexpr std::string_view kPortKey = "PARAM05";
// Every file the system writes names this port; the running port only changes at the next start.
constexpr std::string_view kWrittenPort = "8170";

[[noreturn]] void fail_io(const std::string& what, const std::filesystem::path& path, int err) {
    throw Error("EInOutError", what + " " + path.string() + ": " + std::strerror(err));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail_io("cannot read the settings file", path, errno);
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Tests the input stream, not text: an empty file sets failbit on text because nothing was
    // inserted, yet it is still read as an empty string.
    if (in.bad()) {
        fail_io("cannot read the settings file", path, errno);
    }
    return std::move(text).str();
}

// Closes a descriptor on every path out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A new file in the same folder, renamed over the old one only once it is
// complete and on disk, so a crash never leaves a half-written settings file.
void replace_file(const std::filesystem::path& path, std::string_view text) {
    // The same folder means the same file system, which rename needs. mkostemp overwrites the six
    // X characters with the unique part of the name.
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    FileDescriptor file;
    file.fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (file.fd < 0) {
        fail_io("cannot write the settings file", path, errno);
    }
    // Does not return, since fail_io throws; an open descriptor is then closed by the destructor
    // of file. The error number comes in as an argument because unlink may change errno.
    auto discard = [&](int err) {
        ::unlink(temp.c_str());
        fail_io("cannot write the settings file", path, err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            discard(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.fd, S_IRUSR | S_IWUSR) != 0 || ::fsync(file.fd) != 0) {
        discard(errno);
    }
    // The destructor must not close the descriptor a second time, so it is given up before close,
    // whose result is checked here.
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        discard(errno);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        discard(errno);
    }
    FileDescriptor folder;
    folder.fd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd >= 0) {
        ::fsync(folder.fd);  // the rename itself on disk; best effort
    }
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

}  // namespace

std::filesystem::path settings_file_path() {
    std::error_code ec;
    // The link names the running executable itself, so the result depends neither on the current
    // folder nor on how the program was called.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw Error("EInOutError", "cannot find the folder of the executable: " + ec.message());
    }
    return exe.parent_path() / kSettingsFileName;
}

bool VerificarConfiguracao() { return VerificarConfiguracao(settings_file_path()); }

// True only when the file was there on entry. After the dialog the result is false for Save as
// well as Cancel, and main then forces the exit command, so saved settings are first loaded from
// the file at the next start.
bool VerificarConfiguracao(const std::filesystem::path& file) {
    if (file_exists(file)) {
        LerConfiguracao(file);
        return true;
    }
    TFrmConfConexao dialog;
    if (dialog.ShowModal() == TFrmConfConexao::ModalResult::Save) {
        auto& s = dz::settings();
        s.HostServer = dialog.HostServer();
        s.DataBaseServer = dialog.DataBaseServer();
        s.HostDBTirvel = dialog.HostDBTirvel();
        s.DataBaseDBTirvel = dialog.DataBaseDBTirvel();
        GravarConfiguracao(file);
        std::cout << kMsgSistemaSeraFechado << std::endl;
    }
    return false;
}

void GravarConfiguracao() { GravarConfiguracao(settings_file_path()); }

void GravarConfiguracao(const std::filesystem::path& file) {
    const auto& s = dz::settings();
    const std::array<const std::string*, 4> plain = {&s.HostServer, &s.DataBaseServer,
                                                     &s.HostDBTirvel, &s.DataBaseDBTirvel};
    std::vector<std::pair<std::string, std::string>> values;
    // Pairs by position: PARAM01 holds plain[0], HostServer, and PARAM04 holds plain[3],
    // DataBaseDBTirvel. LerConfiguracao must keep the same order.
    for (std::size_t i = 0; i < kCipheredKeys.size(); ++i) {
        values.emplace_back(kCipheredKeys[i], dz::data::CifrarTexto("C", *plain[i]));
    }
    values.emplace_back(kPortKey, kWrittenPort);
    // The old text is the base of the new one, so lines this program does not know survive the
    // save.
    const std::string existing = file_exists(file) ? read_file(file) : std::string();
    replace_file(file, ini::write_values(existing, kSettingsSection, values));
}

void LerConfiguracao() { LerConfiguracao(settings_file_path()); }

// A missing file leaves the settings as they are. With a file, a missing key reads as an empty
// string; for the port, port_from_setting in main turns that into 8080.
void LerConfiguracao(const std::filesystem::path& file) {
    if (!file_exists(file)) {
        std::cout << kMsgArquivoNaoEncontrado << std::endl;
        return;
    }
    const std::string text = read_file(file);
    auto value = [&](std::string_view key) {
        return ini::read_value(text, kSettingsSection, key).value_or(std::string());
    };
    auto& s = dz::settings();
    s.HostServer = dz::data::CifrarTexto("D", value(kCipheredKeys[0]));
    s.DataBaseServer = dz::data::CifrarTexto("D", value(kCipheredKeys[1]));
    s.HostDBTirvel = dz::data::CifrarTexto("D", value(kCipheredKeys[2]));
    s.DataBaseDBTirvel = dz::data::CifrarTexto("D", value(kCipheredKeys[3]));
    s.PortServer = value(kPortKey);
}

}  // namespace dz::host
