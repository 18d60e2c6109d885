#pragma once
// Turns a ticket's tagged UTF-8 text into the bytes of one print job.
//
// Tags (compared in lower case; "</N>" is "</n>"):
//   <n> </n>  bold          <e> </e>  expanded (double width)   <c> </c>  condensed
//   <ce>...</ce>            the content centred on the line, padded with spaces
//   </linha_simples>        a row of "-", one per column
//   </linha_dupla>          a row of "="
//   </corte_total>          7 times space + LF, then the model's full cut
// A tag runs from a "<" to the next ">"; when several "<" come first the last
// one starts the tag. Other tag-shaped text is kept, lower-cased. The font state
// lasts for the whole job.
//
// Text from the store or a request goes into a ticket through literal(), so it
// prints as the characters it holds and never as a tag or a printer command.

#include <string>
#include <string_view>

#include "print/command_set.hpp"

namespace dz::print {

struct JobOptions {
    int columns = 48;                // characters per line in the normal font
    int lines_between_receipts = 7;  // feed lines before a cut
    bool cut_paper = true;
};

// Stands for a "<" of literal() text until the tags are translated; outside
// text never holds it, since literal() turns every control byte into "?".
inline constexpr char kLiteralLessThan = '\x01';

// Outside text (product, add-on and waiter names, preferences, notes, times) as
// it must reach the paper: a tab or a line break (CR LF as one) is a space,
// every other control byte (below 0x20, and 0x7F) is "?" as a character the
// printer lacks, and a "<" starts no tag. The result is UTF-8 of the same
// character count but for CR LF.
[[nodiscard]] std::string literal(std::string_view outside);

// The whole job: code page 850, line ends as LF, tags translated, the model's
// initialisation in front unless the job already holds it.
[[nodiscard]] std::string encode_job(Family family, std::string_view utf8_text,
                                     const JobOptions& options = {});

// Columns in effect for a font state: condensed 64, else expanded 24, else the
// normal count (plain text always keeps the normal count).
[[nodiscard]] int columns_for(Family family, const FontState& state, int normal_columns) noexcept;

}  // namespace dz::print
