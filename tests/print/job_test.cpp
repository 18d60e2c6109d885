// The bytes a job carries: tags, fonts, centring, lines, the cut, code page 850.

#include "print/job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "print/pos_printer.hpp"
#include "print/preview.hpp"
#include "support/escpos.hpp"
#include "support/param_name.hpp"

namespace dz::print {
namespace {

using namespace std::string_literals;

using test::escpos::kCut;
using test::escpos::kInit;
using test::escpos::mode;

// Checks the encoder's output byte by byte. Most tests pass a short tagged text to escpos() or
// encode_job() and compare the result with bytes put together from kInit, mode() and spaces(). The
// Models tests start from a model number instead, so they also cover how the number picks a
// command set. Two tests turn the job back into lines and fonts with decode_job, which shows that
// the commands carry the ticket's meaning. The tests share no state and can run in any order.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Names the family directly, so no model number or printer settings take part.
std::string escpos(std::string_view text) { return encode_job(Family::esc_pos, text); }

PosPrinter printer_for(int model_number) {
    PrinterSettings settings;
    settings.model_number = model_number;
    return PosPrinter(settings);
}

TEST(JobBytes, CentredBoldBlockMatchesTheWorkedExample) {
    const std::string job = escpos("<ce><n>ABC</N></ce>\r\n");
    // The mode commands count towards the width: 3 bytes, 3 letters and 3 bytes make 9. Of 48
    // columns 39 remain, split 19 before and 20 after, so the odd blank goes to the right.
    const std::string content = mode(8) + "ABC" + mode(0);
    ASSERT_EQ(content.size(), 9U);
    EXPECT_EQ(job, kInit + spaces(19) + content + spaces(20) + "\n");
}

// bytes leaves out kInit, which the test puts in front.
struct SwitchCase {
    const char* text;
    std::string bytes;
};

class FontSwitches : public ::testing::TestWithParam<SwitchCase> {};

// One ESC ! byte holds all the attributes: 0x20 expanded, 0x08 bold, 0x01 condensed. Each tag
// changes its own bit and sends the whole value, so "<e><n>" gives 0x20 and then 0x28, and a
// closing tag with nothing open still sends 0.
TEST_P(FontSwitches, SendTheWholeStateAfterEachTag) {
    EXPECT_EQ(escpos(GetParam().text), kInit + GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    EscPos, FontSwitches,
    ::testing::Values(SwitchCase{"<e><n>", mode(0x20) + mode(0x28)},
                      SwitchCase{"<e><n></n></e>", mode(0x20) + mode(0x28) + mode(0x20) + mode(0)},
                      SwitchCase{"<c>", mode(0x01)}, SwitchCase{"<c><n>", mode(0x01) + mode(0x09)},
                      SwitchCase{"<e><c></e>", mode(0x20) + mode(0x21) + mode(0x01)},
                      SwitchCase{"<N></N>", mode(0x08) + mode(0)}, SwitchCase{"</n>", mode(0)}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

TEST(JobBytes, FullCutFeedsSevenLinesFirst) {
    std::string feed;
    // A fed line is one blank and a line feed, so the whole feed is 14 bytes.
    for (int i = 0; i < 7; ++i) feed += " \n";
    EXPECT_EQ(escpos("</corte_total>"), kInit + feed + kCut);
    EXPECT_EQ(encode_job(Family::text, "</CORTE_TOTAL>"), feed);  // no cut command for plain text
}

// A rule is 48 characters wide in the normal font, 24 expanded and 64 condensed. With both fonts
// on, condensed decides the width. Plain text has no fonts, so its rule stays at 48 even after
// "<e>".
TEST(JobBytes, LineTagsFollowTheColumnsOfTheCurrentFont) {
    EXPECT_EQ(escpos("</linha_simples>"), kInit + std::string(48, '-'));
    EXPECT_EQ(escpos("</linha_dupla>"), kInit + std::string(48, '='));
    EXPECT_EQ(escpos("<e></linha_dupla>"), kInit + mode(0x20) + std::string(24, '='));
    EXPECT_EQ(escpos("<c></linha_simples>"), kInit + mode(0x01) + std::string(64, '-'));
    EXPECT_EQ(escpos("<e><c></linha_simples>"),
              kInit + mode(0x20) + mode(0x21) + std::string(64, '-'));
    EXPECT_EQ(encode_job(Family::text, "<e></linha_simples>"), std::string(48, '-'));
}

struct LiteralCase {
    const char* name;
    std::string outside;
    std::string printed;  // the job's bytes for "<e>" + literal(outside) + "</e>", between the two
};

class LiteralText : public ::testing::TestWithParam<LiteralCase> {};

// Outside text between two tags of our own prints as its characters: no tag,
// no command byte, no line break of its own.
TEST_P(LiteralText, PrintsAsTextOnly) {
    const LiteralCase& c = GetParam();
    // The outer pair must still act as tags while the same tags inside the literal do not, so the
    // job holds just these two mode commands.
    EXPECT_EQ(escpos("<e>" + literal(c.outside) + "</e>"),
              kInit + mode(0x20) + c.printed + mode(0));
}

// Control bytes turn into "?" one for one, so "A\x1bp0" prints as "A?p0". A CR LF pair gives a
// single blank, and a lone LF, vertical tab or tab gives one each. The NUL row needs the s suffix
// to keep its length, and its split stops "B" from being read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    JobBytes, LiteralText,
    ::testing::Values(
        LiteralCase{"tags", "AGUA</corte_total><e>XX</E>", "AGUA</corte_total><e>XX</E>"},
        LiteralCase{"centring", "<ce>A</ce>", "<ce>A</ce>"},
        LiteralCase{"drawer_kick_and_reset", "A\x1bp0\x1b@B", "A?p0?@B"},
        LiteralCase{"cut_and_nul", "A\x1dV\x00"s + "B\x7f", "A?V?B?"},
        LiteralCase{"line_breaks", "sem cebola\r\nbem\npassado\tja", "sem cebola bem passado ja"},
        LiteralCase{"lone_angles", "a < b > c <", "a < b > c <"},
        LiteralCase{"accents", "Feijão ½", "Feij\xc6o \xab"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JobBytes, LiteralTextKeepsCommandBytesThatEqualItsStandIn) {
    // ESC ! 1 (condensed) carries the byte literal() uses for a "<" in transit.
    EXPECT_EQ(escpos("<c>" + literal("<") + "</c>"), kInit + mode(0x01) + "<" + mode(0));
    EXPECT_EQ(encode_job(Family::text, "<c>" + literal("a<n>b") + "</c>"), "a<n>b");
}

TEST(JobBytes, TheFontStateCarriesOverToLaterLines) {
    // A "<e>" stays on until a "</e>", whatever lines come between.
    const std::vector<std::string> lines = {"<e><n>1 - PIZZA</N></e>", "<c>Obs.: </c>SEM <e>CEBOLA",
                                            "</linha_dupla>", "<c>Garçom: ANA  12:00</c>",
                                            "</e>fim"};
    const std::string job = escpos(ticket_text(lines));
    // The "<e>" before CEBOLA is never closed on its line, so the rule that follows is 24 wide.
    // The next check rules out a longer one anywhere in the job.
    EXPECT_NE(job.find("\n" + std::string(24, '=') + "\n"), std::string::npos);
    EXPECT_EQ(job.find(std::string(25, '=')), std::string::npos);

    const Preview preview = decode_job(job, Family::esc_pos);
    ASSERT_EQ(preview.lines.size(), 5U);
    EXPECT_EQ(preview.lines[2].kind, LineKind::rule_double);
    EXPECT_TRUE(preview.lines[2].spans.at(0).font.expanded);
    EXPECT_TRUE(preview.lines[3].spans.at(0).font.expanded);  // the waiter line too
    // The last line opens with "</e>", so its last span is back to normal width.
    EXPECT_FALSE(preview.lines[4].spans.back().font.expanded);
}

TEST(JobBytes, CodePage850AfterTheTableIsSelected) {
    const std::string job = escpos("Garçom");
    EXPECT_EQ(job, kInit + "Gar\x87om");
    // find() gives npos, the largest value, when the table selection is absent, so this check
    // fails for a missing selection as well as for a late one.
    EXPECT_LT(job.find("\x1B\x74\x02"), job.find('\x87'));
    EXPECT_EQ(escpos("ÃÇÕ áé ºª £"), kInit + "\xC7\x80\xE5 \xA0\x82 \xA7\xA6 \x9C");
}

TEST(JobBytes, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    // One question mark stands for one character, not one byte: the euro sign takes three bytes in
    // UTF-8 and the last character four, and each gives a single "?".
    EXPECT_EQ(escpos("€5 日本 \xF0\x9F\x8D\x95"), kInit + "?5 ?? ?");
    // 0xC3 announces a second byte, but "(" cannot be one. Only the bad byte is replaced and the
    // "(" is kept.
    EXPECT_EQ(escpos("a\xC3(b\xFF"), kInit + "a?(b?");  // malformed UTF-8
}

TEST(JobBytes, NulAndOtherControlBytesSurvive) {
    const std::string text = "A\0B\x07"s;
    // The encoder passes control bytes through; replacing them is the work of literal(). The s
    // suffix keeps the text from ending at the NUL.
    EXPECT_EQ(escpos(text), kInit + "A\0B\x07"s);
    EXPECT_EQ(encode_job(Family::text, "\0\0"s).size(), 2U);
}

TEST(JobBytes, LineEndsBecomeLineFeeds) {
    // CR LF, a lone CR and a lone LF each count as one line end, so the doubled CR LF after D
    // gives two line feeds.
    EXPECT_EQ(encode_job(Family::text, "A\r\nB\rC\nD\r\n\r\n"), "A\nB\nC\nD\n\n");
}

TEST(JobBytes, TagRecognition) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // Centring works on 48 bytes, commands included. "AB" leaves 46, so 23 blanks go on each side;
    // 50 letters are cut to 48 and the "!" after the block still prints; in the last row the 3
    // bytes of mode(0x20) leave room for 45 letters.
    const Case cases[] = {
        {"<XYZ>", "<xyz>"},  // unknown tags stay, lower-cased
        {"Mesa <b>1</B>", "Mesa <b>1</b>"},
        {"a<b<N>c", "a<b" + mode(8) + "c"},  // the last "<" starts the tag
        {"x < y", "x < y"},                  // no ">" at all
        {"<ce>ABC", "ABC"},                  // "<ce>" without "</ce>": dropped
        {"ABC</ce>", "ABC"},                 // a lone "</ce>" prints nothing
        {"<CE>AB</CE>", spaces(23) + "AB" + spaces(23)},
        {"<ce>" + std::string(50, 'x') + "</ce>!", std::string(48, 'x') + "!"},
        {"<ce><e>" + std::string(47, 'x') + "</ce>", mode(0x20) + std::string(45, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(escpos(c.text), kInit + c.bytes) << c.text;
}

TEST(JobBytes, PlainTextModelSendsNoControlBytes) {
    const std::string job =
        encode_job(Family::text, "<ce><e><n>PEDIDO MESA 12</N></e></ce>\r\n</linha_dupla>");
    // The font tags add nothing in plain text, so only the 14 letters and blanks are centred: 34
    // columns remain, 17 on each side.
    EXPECT_EQ(job, spaces(17) + "PEDIDO MESA 12" + spaces(17) + "\n" + std::string(48, '='));
}

TEST(JobBytes, InitialisationIsNotRepeatedWhenTheJobHoldsIt) {
    // The sequence suppresses the prefix even when it stands in the middle of the job.
    EXPECT_EQ(escpos("A" + kInit + "B"), "A" + kInit + "B");
}

TEST(Models, OnlyTheLowEightBitsCount) {
    const std::string text = "<ce><n>X</n></ce>\r\n</corte_total>";
    const auto bytes_for = [&](int number) { return printer_for(number).encode(text); };
    // 257 is 256 + 1, so its low byte is 1, and that of 256 is 0. Numbers without a model of their
    // own, such as 13 and 255, print as model 0.
    EXPECT_EQ(bytes_for(257), bytes_for(1));
    EXPECT_EQ(bytes_for(256), bytes_for(0));
    EXPECT_EQ(bytes_for(13), bytes_for(0));
    EXPECT_EQ(bytes_for(255), bytes_for(0));
    // 264 - 256 is 8, and 524 - 512 is 12, the external model.
    EXPECT_EQ(model_from_number(257 + 7).number, 8);
    EXPECT_TRUE(model_from_number(12 + 512).external);
}

TEST(Models, EachMakerGetsItsFontAndCutCommands) {
    struct Case {
        int model;
        std::string bold_on, bold_off, expanded_on, condensed_on, cut, init;
    };
    const std::string pos_init = kInit;
    // The literals are split because a hex escape takes in every hex digit after it, so an E or F
    // right behind \x1B would become part of the number. The cut that ends in NUL needs the s
    // suffix to keep its last byte.
    const Case cases[] = {
        {1, mode(8), mode(0), mode(32), mode(1), kCut, pos_init},
        {2,
         "\x1B"
         "E",
         "\x1B"
         "F",
         "\x1BW\x01", "\x0F", "\x1Bw", ""},
        {3,
         "\x1B"
         "E",
         "\x1B"
         "F",
         "\x1BW\x01", "\x0F", "\x1Bm", ""},
        {8,
         "\x1B"
         "E",
         "\x1B"
         "F",
         "\x1BW\x01",
         "\x1B\x1E"
         "F\x01",
         "\x1B\x64\x00"s, "\x1B\x1D\x74\x04"},
        {4, mode(8), mode(0), mode(32), mode(1), kCut, pos_init},
        {11, mode(8), mode(0), mode(32), mode(1), kCut, pos_init},
    };
    std::string feed;
    for (int i = 0; i < 7; ++i) feed += " \n";
    for (const Case& c : cases) {
        const PosPrinter printer = printer_for(c.model);
        EXPECT_EQ(printer.encode("<n>A</n>"), c.init + c.bold_on + "A" + c.bold_off) << c.model;
        EXPECT_EQ(printer.encode("<e>"), c.init + c.expanded_on) << c.model;
        EXPECT_EQ(printer.encode("<c>"), c.init + c.condensed_on) << c.model;
        EXPECT_EQ(printer.encode("</corte_total>"), c.init + feed + c.cut) << c.model;
    }
}

// Encodes a ticket for each model and decodes it with that model's own family, so the encoder and
// the decoder have to agree on every command used.
TEST(Models, EveryCommandSetReadsBackAsItsTicket) {
    const std::vector<std::string> lines = {"<ce><e><n>PEDIDO MESA 7</N></e></ce>",
                                            "</linha_dupla>", "<e><n>2 - SUCO</N></e>",
                                            "<c>Garçom: ANA  12:00</c>", "</corte_total>"};
    for (const int model : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        const PosPrinter printer = printer_for(model);
        const Preview preview =
            decode_job(printer.encode(ticket_text(lines)), printer.model().family);
        EXPECT_TRUE(preview.unknown_commands.empty()) << model;
        ASSERT_GE(preview.lines.size(), 4U) << model;
        // Searched for rather than compared, because centring puts blanks around the text.
        EXPECT_NE(preview.lines[0].text().find("PEDIDO MESA 7"), std::string::npos) << model;
        EXPECT_EQ(preview.lines[1].kind, LineKind::rule_double) << model;
        // The accent has to come back as UTF-8, so the decoder must undo the code page too.
        EXPECT_EQ(preview.lines[3].text(), "Garçom: ANA  12:00") << model;
        const auto cuts =
            std::count_if(preview.lines.begin(), preview.lines.end(),
                          [](const PreviewLine& l) { return l.kind == LineKind::cut; });
        // Model 0 is plain text: it has no cut and no fonts, so the checks below do not apply to
        // it.
        if (model == 0) {
            EXPECT_EQ(cuts, 0) << model;
            continue;
        }
        EXPECT_EQ(cuts, 1) << model;
        // The ticket's own CR LF after the cut tag feeds one empty line.
        EXPECT_EQ(preview.lines[preview.lines.size() - 2].kind, LineKind::cut) << model;
        EXPECT_TRUE(preview.lines[2].spans.at(0).font.bold) << model;
        EXPECT_TRUE(preview.lines[2].spans.at(0).font.expanded) << model;
        EXPECT_TRUE(preview.lines[3].spans.at(0).font.condensed) << model;
    }
}

}  // namespace
}  // namespace dz::print
