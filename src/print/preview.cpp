#include "print/preview.hpp"

#include <algorithm>
#include <cstdio>

#include "print/cp850.hpp"

namespace dz::print {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kGs = 0x1D;

class Decoder {
  public:
    Decoder(std::string_view bytes, Family family) : in_(bytes), family_(family) {}

    Preview run() {
        while (pos_ < in_.size()) {
            const auto b = byte(pos_++);
            if (b == '\n') {
                end_line();
            } else if (b == '\r') {
                // carriage return: same line
            } else if (b == kEsc && family_ != Family::text) {
                escape();
            } else if (b == kGs && family_ == Family::esc_pos) {
                group();
            } else if (b == 0x0F && is_esc_p_family()) {
                font_.condensed = true;
            } else if (b == 0x12 && is_esc_p_family()) {
                font_.condensed = false;
            } else if (b < 0x20 || b == 0x7F) {
                // Other control bytes show as their visible pictures (U+2400 block).
                put_utf8(b == 0x7F ? "\u2421" : control_picture(b));
            } else {
                std::string utf8;
                append_cp850_as_utf8(utf8, b);
                put_utf8(utf8);
            }
        }
        if (!line_.spans.empty()) end_line();
        return std::move(out_);
    }

  private:
    [[nodiscard]] unsigned char byte(std::size_t i) const {
        return static_cast<unsigned char>(in_[i]);
    }
    unsigned char arg() { return pos_ < in_.size() ? byte(pos_++) : 0; }
    [[nodiscard]] bool is_esc_p_family() const {
        return family_ == Family::esc_bema || family_ == Family::daruma;
    }

    static std::string control_picture(unsigned char b) {
        const char32_t cp = 0x2400 + b;
        return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    }

    void put_utf8(std::string_view text) {
        if (line_.spans.empty() || !(line_.spans.back().font == font_)) {
            line_.spans.push_back({{}, font_});
        }
        line_.spans.back().text += text;
    }

    void end_line() {
        const std::string text = line_.text();
        const auto all_of = [&](char c) {
            return text.size() >= 8 &&
                   std::all_of(text.begin(), text.end(), [c](char x) { return x == c; });
        };
        if (all_of('-')) line_.kind = LineKind::rule_single;
        if (all_of('=')) line_.kind = LineKind::rule_double;
        out_.lines.push_back(std::move(line_));
        line_ = {};
    }

    void cut() {
        if (!line_.spans.empty()) end_line();
        out_.lines.push_back({LineKind::cut, {}});
    }

    void unknown(std::size_t from) {
        std::string hex;
        for (std::size_t i = from; i < pos_; ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", byte(i));
            if (!hex.empty()) hex += ' ';
            hex += buf;
        }
        out_.unknown_commands.push_back(hex);
    }

    void escape() {
        const std::size_t from = pos_ - 1;
        const unsigned char c = arg();
        switch (family_) {
            case Family::esc_pos:
                return escape_pos(c, from);
            case Family::esc_bema:
            case Family::daruma:
                return escape_p(c, from);
            case Family::star:
                return escape_star(c, from);
            case Family::text:
                return;
        }
    }

    void escape_pos(unsigned char c, std::size_t from) {
        switch (c) {
            case '!': {
                const unsigned char n = arg();
                font_.condensed = (n & 1U) != 0;
                font_.bold = (n & 8U) != 0;
                font_.double_height = (n & 16U) != 0;
                font_.expanded = (n & 32U) != 0;
                font_.underline = (n & 128U) != 0;
                return;
            }
            case 'E':
                font_.bold = (arg() & 1U) != 0;
                return;
            case '-':
                font_.underline = (arg() & 3U) != 0;
                return;
            case '@':
                font_ = {};
                return;
            case '2':
                return;
            case '3':
            case 't':
            case 'a':
                (void)arg();
                return;
            case 'd':
                for (unsigned n = arg(); n > 0; --n) end_line();
                return;
            default:
                unknown(from);
        }
    }

    void escape_p(unsigned char c, std::size_t from) {
        switch (c) {
            case 'E':
                font_.bold = true;
                return;
            case 'F':
                font_.bold = false;
                return;
            case 'W':
                font_.expanded = (arg() & 1U) != 0;
                return;
            case 'w':
                if (family_ == Family::esc_bema) return cut();
                break;
            case 'm':
                if (family_ == Family::daruma) return cut();
                break;
            default:
                break;
        }
        unknown(from);
    }

    void escape_star(unsigned char c, std::size_t from) {
        switch (c) {
            case 'E':
                font_.bold = true;
                return;
            case 'F':
                font_.bold = false;
                return;
            case 'W': {
                const unsigned char n = arg();
                font_.expanded = n != 0 && n != '0';
                return;
            }
            case 0x1E:
                if (arg() == 'F') {
                    font_.condensed = (arg() & 1U) != 0;
                    return;
                }
                break;
            case 0x1D:
                if (arg() == 't') {
                    (void)arg();
                    return;
                }
                break;
            case 'd':
                (void)arg();
                return cut();
            default:
                break;
        }
        unknown(from);
    }

    void group() {
        const std::size_t from = pos_ - 1;
        const unsigned char c = arg();
        if (c == 'V') {
            const unsigned char m = arg();
            if (m == 65 || m == 66) (void)arg();  // feed-and-cut forms carry a count
            return cut();
        }
        if (c == '!') {
            const unsigned char n = arg();
            font_.expanded = (n & 0x70U) != 0;
            font_.double_height = (n & 0x07U) != 0;
            return;
        }
        unknown(from);
    }

    std::string_view in_;
    Family family_;
    std::size_t pos_ = 0;
    FontState font_;
    PreviewLine line_;
    Preview out_;
};

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

std::string PreviewLine::text() const {
    std::string out;
    for (const Span& span : spans) out += span.text;
    return out;
}

Preview decode_job(std::string_view bytes, Family family) { return Decoder(bytes, family).run(); }

std::string render_html(const Preview& preview, int columns) {
    std::string out =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Ticket</title><style>\n"
        "body{background:#ddd;font-family:sans-serif}\n"
        ".paper{background:#fff;margin:1em auto;padding:1em;font-family:monospace;font-size:14px;"
        "white-space:pre;box-shadow:0 0 4px #999;width:" +
        std::to_string(columns) +
        "ch}\n"
        ".l{min-height:1.2em}.b{font-weight:bold}.u{text-decoration:underline}\n"
        ".c{font-size:75%}.e{display:inline-block;transform:scaleX(2);transform-origin:0 0}\n"
        ".cut{border-top:2px dashed #c00;color:#c00;font-size:11px;margin:.4em 0}\n"
        ".unknown{color:#c00;font-size:11px}\n"
        "</style></head><body>\n<div class=\"paper\">";
    for (const PreviewLine& line : preview.lines) {
        if (line.kind == LineKind::cut) {
            out += "<div class=\"cut\">&#9986; corte</div>";
            continue;
        }
        out += "<div class=\"l\">";
        for (const Span& span : line.spans) {
            std::string classes;
            if (span.font.bold) classes += " b";
            if (span.font.underline) classes += " u";
            if (span.font.condensed) classes += " c";
            const bool wide = span.font.expanded && !span.font.condensed;
            if (wide) {
                // The scaled text keeps its place: reserve twice its width.
                out += "<span style=\"display:inline-block;width:" +
                       std::to_string(2 * utf8_length(span.text)) + "ch\">";
                classes += " e";
            }
            out += "<span class=\"" + classes.substr(classes.empty() ? 0 : 1) + "\">";
            append_escaped(out, span.text);
            out += "</span>";
            if (wide) out += "</span>";
        }
        out += "</div>";
    }
    out += "</div>\n";
    for (const std::string& command : preview.unknown_commands) {
        out += "<div class=\"unknown\">unknown command: ";
        append_escaped(out, command);
        out += "</div>\n";
    }
    out += "</body></html>\n";
    return out;
}

}  // namespace dz::print
