/*
 * Asks for the four connection settings on the console and hands them back as text. ShowModal
 * picks the raw-key form when standard input is a terminal and the line-by-line form otherwise.
 * Both put typed text into edits_ through set_text, which applies the capitals rule, and run
 * btnGravarClick before they save. Only then does accept copy the edits to the result fields, so a
 * Cancel leaves those as they were.
 */
#include "host/uConfConexao.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace dz::host {

namespace {

// Focus positions run from 0 to 5: the indexes 0 to 3 of edits_, then the two buttons, so focus <
// kFieldCount means a text field. The count must match the size of edits_.
constexpr std::size_t kFieldCount = 4;
constexpr std::size_t kBtnGravar = 4;
constexpr std::size_t kBtnCancelar = 5;
constexpr std::size_t kFocusCount = 6;

// Raw keys for the interactive form, restored on every way out.
class RawMode {
  public:
    explicit RawMode(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios raw = saved_;
        // Without ICANON and ISIG, Ctrl-C and Ctrl-D arrive as the bytes 0x03 and 0x04, which the
        // form treats as cancel; without ICRNL, Enter arrives as a carriage return.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
    }
    ~RawMode() {
        if (active_) {
            tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One byte, or nothing at the end of input or on a read error.
std::optional<unsigned char> read_byte(int fd) {
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            return c;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

// Tells a lone Esc from the start of a key sequence, whose other bytes follow at once: waits up to
// 50 ms for more input.
bool byte_follows(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) == 1 && (p.revents & POLLIN) != 0;
}

// Removes a whole UTF-8 character: for C3 87 it pops the continuation byte 87 and goes on, then
// pops the lead byte C3 and stops.
void drop_last_character(std::string& text) {
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((c & 0xC0U) != 0x80U) {
            break;  // the lead byte of the character, or a single byte
        }
    }
}

}  // namespace

std::string capitals(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - ('a' - 'A'));
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // U+00E0..U+00FE except the division sign: capital is 0x20 lower.
            const auto next = static_cast<unsigned char>(out[i + 1]);
            // In UTF-8 these are C3 followed by A0 to BE, so C3 A7 becomes C3 87. The range leaves
            // out C3 9F and C3 BF, which have no capital in Latin-1.
            if (next >= 0xA0 && next <= 0xBE && next != 0xB7) {
                out[i + 1] = static_cast<char>(next - 0x20);
            }
            ++i;
        }
    }
    return out;
}

// The order of the entries is the tab order and the index that accept and btnGravarClick rely on.
// The defaults bypass set_text, so they must be written in capitals already.
TFrmConfConexao::TFrmConfConexao()
    : edits_{{{"Endereço do Servidor - \"LUMBRA_ESTOQUE\"", "", false},
              {"DataBase", "LUMBRA_ESTOQUE", true},
              {"Endereço do Servidor Local - \"DBTIRVELLOC\"", "", false},
              {"DataBase Local", "DBTIRVELLOC", true}}} {}

void TFrmConfConexao::set_text(std::size_t field, std::string_view text) {
    edits_[field].text = edits_[field].capitals ? capitals(text) : std::string(text);
}

// Reports the first failure only, with the field to return to. The two local fields, 2 and 3, may
// stay empty.
std::optional<TFrmConfConexao::Failure> TFrmConfConexao::btnGravarClick() const {
    if (edits_[0].text.empty()) {
        return Failure{0, kMsgIpServidor};
    }
    if (edits_[1].text.empty()) {
        return Failure{1, kMsgDataBase};
    }
    return std::nullopt;
}

void TFrmConfConexao::accept() {
    // As typed: no trimming.
    FHostServer = edits_[0].text;
    FDataBaseServer = edits_[1].text;
    FHostDBTirvel = edits_[2].text;
    FDataBaseDBTirvel = edits_[3].text;
}

TFrmConfConexao::ModalResult TFrmConfConexao::ShowModal() {
    if (::isatty(STDIN_FILENO) == 1) {
        return ShowModalTerminal(STDIN_FILENO, std::cout);
    }
    return ShowModalLines(std::cin, std::cout);
}

TFrmConfConexao::ModalResult TFrmConfConexao::ShowModalLines(std::istream& in, std::ostream& out) {
    out << kCaption << '\n';
    auto ask = [&](std::size_t field) {
        out << edits_[field].label << ": " << std::flush;
        std::string line;
        if (!std::getline(in, line)) {
            out << '\n';
            return false;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // a line typed on another system's console
        }
        out << '\n';
        set_text(field, line);
        return true;
    };
    for (std::size_t field = 0; field < kFieldCount; ++field) {
        if (!ask(field)) {
            return ModalResult::Cancel;
        }
    }
    // Each pass needs a fresh confirmation: with an empty first field, S prints the message, the
    // next line refills field 0 and the one after it is the new answer.
    for (;;) {
        out << "Gravar? (S = Gravar, outra resposta = Cancelar): " << std::flush;
        std::string line;
        if (!std::getline(in, line)) {
            out << '\n';
            return ModalResult::Cancel;
        }
        out << '\n';
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!(line.empty() || line == "S" || line == "s")) {
            return ModalResult::Cancel;
        }
        if (const auto failure = btnGravarClick()) {
            out << failure->message << '\n';
            if (!ask(failure->field)) {
                return ModalResult::Cancel;
            }
            continue;
        }
        accept();
        return ModalResult::Save;
    }
}

TFrmConfConexao::ModalResult TFrmConfConexao::ShowModalTerminal(int fd, std::ostream& out) {
    const RawMode raw(fd);
    std::size_t focus = 0;

    auto draw = [&] {
        out << "\r\x1b[2K";
        if (focus < kFieldCount) {
            out << edits_[focus].label << ": " << edits_[focus].text;
        } else if (focus == kBtnGravar) {
            out << "[ Gravar ]    (Enter grava, Tab muda de campo, Esc cancela)";
        } else {
            out << "[ Cancelar ]  (Enter cancela, Tab muda de campo)";
        }
        out << std::flush;
    };
    auto move_to = [&](std::size_t next) {
        focus = next;
        out << "\r\n";
        draw();
    };

    out << kCaption << "\r\n"
        << "(Tab: próximo campo, Shift-Tab: anterior, Enter: ir para Gravar, Esc: Cancelar)\r\n";
    draw();
    for (;;) {
        const auto key = read_byte(fd);
        if (!key || *key == 0x03 || *key == 0x04) {
            out << "\r\n" << std::flush;
            return ModalResult::Cancel;
        }
        const unsigned char c = *key;
        if (c == 0x1B) {
            if (!byte_follows(fd)) {
                out << "\r\n" << std::flush;
                return ModalResult::Cancel;  // Esc on its own
            }
            // An escape sequence: Shift-Tab moves back, other keys are ignored.
            const auto kind = read_byte(fd);
            if (kind && *kind == '[') {
                std::optional<unsigned char> last;
                // Reads up to the final byte, 0x40 to 0x7E, so that no part of the sequence is
                // typed into the field: Delete sends 3 and ~ after the bracket, and both are
                // dropped here.
                do {
                    last = read_byte(fd);
                } while (last && !(*last >= 0x40 && *last <= 0x7E));
                if (last && *last == 'Z') {
                    // Adding kFocusCount first keeps the unsigned value from going below zero:
                    // from 0 it gives (0 + 6 - 1) % 6 = 5, the Cancelar button.
                    move_to((focus + kFocusCount - 1) % kFocusCount);
                }
            } else if (kind && *kind == 'O') {
                (void)read_byte(fd);
            }
            continue;
        }
        if (c == '\t') {
            move_to((focus + 1) % kFocusCount);
            continue;
        }
        const bool press = c == '\r' || c == '\n' || (c == ' ' && focus >= kFieldCount);
        if (press) {
            if (focus < kFieldCount) {
                move_to(kBtnGravar);
            } else if (focus == kBtnCancelar) {
                out << "\r\n" << std::flush;
                return ModalResult::Cancel;
            } else if (const auto failure = btnGravarClick()) {
                out << "\r\n" << failure->message;
                move_to(failure->field);
            } else {
                accept();
                out << "\r\n" << std::flush;
                return ModalResult::Save;
            }
            continue;
        }
        if (focus >= kFieldCount) {
            continue;
        }
        std::string text = edits_[focus].text;
        if (c == 0x7F || c == 0x08) {
            drop_last_character(text);
        } else if (c == 0x15) {
            text.clear();
        } else if (c >= 0x20) {
            text.push_back(static_cast<char>(c));
        } else {
            continue;
        }
        // Runs over the whole text each time, because the two bytes of an accented letter come
        // from separate reads: C3 alone stays as it is, and the capital appears once A7 follows.
        set_text(focus, text);
        draw();
    }
}

}  // namespace dz::host
