#pragma once
// Reading a job back: the bytes a printer would receive turned into lines with
// their font spans, rules and cut marks, and an HTML picture of the paper. The
// installer cannot see the paper; the "PREVIEW:" port writes this picture, and
// tests check layouts with the decoder.

#include <string>
#include <string_view>
#include <vector>

#include "print/command_set.hpp"

namespace dz::print {

struct Span {
    std::string text;  // UTF-8
    FontState font;
};

enum class LineKind { text, rule_single, rule_double, cut };

struct PreviewLine {
    LineKind kind = LineKind::text;
    std::vector<Span> spans;  // empty for a cut

    // The line's characters without fonts.
    [[nodiscard]] std::string text() const;
};

struct Preview {
    std::vector<PreviewLine> lines;
    std::vector<std::string> unknown_commands;  // escape sequences the decoder skipped, in hex
};

// Decodes the bytes of one job in the command set of `family`.
[[nodiscard]] Preview decode_job(std::string_view bytes, Family family);

// A self-contained HTML page showing the ticket on a paper roll of
// `columns` characters.
[[nodiscard]] std::string render_html(const Preview& preview, int columns = 48);

}  // namespace dz::print
