#include "print/job.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "print/cp850.hpp"

namespace dz::print {
namespace {

constexpr std::string_view kCentreEnd = "</ce>";

// Case-insensitive search for an ASCII needle.
std::size_t find_ascii_ci(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i),
                       [](char a, char b) { return a == to_lower(b); })) {
            return i;
        }
    }
    return std::string_view::npos;
}

// CR LF, then every lone CR, become LF.
std::string normalise_line_ends(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            out += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

class Translator {
  public:
    Translator(Family family, const JobOptions& options) : family_(family), options_(options) {}

    std::string translate(std::string_view in) {
        std::string out;
        out.reserve(in.size() + in.size() / 4);
        std::size_t i = 0;
        while (i < in.size()) {
            const std::size_t lt = in.find('<', i);
            if (lt == std::string_view::npos) {
                append_text(out, in.substr(i));
                break;
            }
            const std::size_t gt = in.find('>', lt);
            if (gt == std::string_view::npos) {
                append_text(out, in.substr(i));
                break;
            }
            const std::size_t start = in.rfind('<', gt);  // the last "<" starts the tag
            append_text(out, in.substr(i, start - i));
            const std::string tag = to_lower(in.substr(start, gt - start + 1));
            i = gt + 1;
            if (tag == "<ce>") {
                i = centre(in, i, out);
            } else if (!apply(tag, out)) {
                append_text(out, tag);
            }
        }
        return out;
    }

  private:
    // Text between tags, where a literal "<" is one again: here, and not over
    // the whole job, since command bytes may equal the stand-in.
    static void append_text(std::string& out, std::string_view text) {
        const std::size_t from = out.size();
        out.append(text);
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), kLiteralLessThan,
                     '<');
    }

    // The block up to the next "</ce>": its tags first, then spaces around it by
    // byte count (command bytes included). Without a "</ce>" the "<ce>" is dropped.
    std::size_t centre(std::string_view in, std::size_t from, std::string& out) {
        const std::size_t end = find_ascii_ci(in, kCentreEnd, from);
        if (end == std::string_view::npos) return from;
        const auto width = static_cast<std::size_t>(columns());
        std::string content = translate(in.substr(from, end - from));
        if (content.size() > width) content.resize(width);
        const std::size_t before = (width - content.size()) / 2;
        out.append(before, ' ');
        out += content;
        out.append(width - before - content.size(), ' ');
        return end + kCentreEnd.size();
    }

    bool apply(const std::string& tag, std::string& out) {
        if (tag == "<n>" || tag == "</n>") {
            return toggle(FontFlag::bold, state_.bold, tag[1] != '/', out);
        }
        if (tag == "<e>" || tag == "</e>") {
            return toggle(FontFlag::expanded, state_.expanded, tag[1] != '/', out);
        }
        if (tag == "<c>" || tag == "</c>") {
            return toggle(FontFlag::condensed, state_.condensed, tag[1] != '/', out);
        }
        if (tag == "</linha_simples>") {
            out.append(static_cast<std::size_t>(columns()), '-');
            return true;
        }
        if (tag == "</linha_dupla>") {
            out.append(static_cast<std::size_t>(columns()), '=');
            return true;
        }
        if (tag == "</corte_total>") {
            for (int k = 0; k < options_.lines_between_receipts; ++k) out += " \n";
            if (options_.cut_paper) out += cut_bytes(family_);
            return true;
        }
        return tag == kCentreEnd;  // a "</ce>" without its "<ce>" prints nothing
    }

    bool toggle(FontFlag flag, bool& value, bool on, std::string& out) {
        value = on;
        out += switch_bytes(family_, state_, flag);
        return true;
    }

    [[nodiscard]] int columns() const noexcept {
        return columns_for(family_, state_, options_.columns);
    }

    Family family_;
    JobOptions options_;
    FontState state_;
};

}  // namespace

std::string literal(std::string_view outside) {
    std::string out;
    out.reserve(outside.size());
    for (std::size_t i = 0; i < outside.size(); ++i) {
        const auto b = static_cast<unsigned char>(outside[i]);
        if (b == '<') {
            out += kLiteralLessThan;
        } else if (b == '\r' || b == '\n' || b == '\t' || b == '\v' || b == '\f') {
            if (b == '\r' && i + 1 < outside.size() && outside[i + 1] == '\n') ++i;
            out += ' ';
        } else if (b < 0x20 || b == 0x7F) {
            out += '?';
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

int columns_for(Family family, const FontState& state, int normal_columns) noexcept {
    if (family == Family::text) return normal_columns;
    if (state.condensed) return static_cast<int>(normal_columns / 0.75);
    if (state.expanded) return normal_columns / 2;
    return normal_columns;
}

std::string encode_job(Family family, std::string_view utf8_text, const JobOptions& options) {
    Translator translator(family, options);
    std::string job = translator.translate(normalise_line_ends(utf8_to_cp850(utf8_text)));
    const std::string_view init = init_bytes(family);
    if (!init.empty() && job.find(init) == std::string::npos) job.insert(0, init);
    return job;
}

}  // namespace dz::print
