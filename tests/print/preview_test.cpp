// Reading jobs back: what the preview shows must follow the bytes.

#include "print/preview.hpp"

#include <gtest/gtest.h>

#include <string>

#include "print/job.hpp"

namespace dz::print {
namespace {

using namespace std::string_literals;

// Jobs are turned back into a Preview by decode_job and checked for text, font spans and unknown
// commands. Where the job comes from encode_job, encoder and decoder are tested as a pair; the
// unknown command is written as raw bytes instead. The last test carries the Preview one step
// further, through render_html.
TEST(Preview, SpansFollowTheFontCommands) {
    const Preview p =
        decode_job(encode_job(Family::esc_pos, "a<n>b<e>c</n></e>d\r\n"), Family::esc_pos);
    ASSERT_EQ(p.lines.size(), 1U);
    const auto& spans = p.lines[0].spans;
    ASSERT_EQ(spans.size(), 4U);
    EXPECT_EQ(spans[0].text, "a");
    EXPECT_EQ(spans[1].text, "b");
    EXPECT_TRUE(spans[1].font.bold);
    EXPECT_FALSE(spans[1].font.expanded);
    EXPECT_TRUE(spans[2].font.bold && spans[2].font.expanded);
    EXPECT_EQ(spans[3].text, "d");
    // Once both tags are closed the font must equal the default state, so no style leaks into
    // later text.
    EXPECT_EQ(spans[3].font, FontState{});
}

TEST(Preview, TextIsShownInUtf8AndControlBytesAsPictures) {
    // The s suffix keeps the embedded zero byte; a plain literal would end at "Garçom".
    const Preview p = decode_job(encode_job(Family::esc_pos, "Garçom\0!"s), Family::esc_pos);
    ASSERT_EQ(p.lines.size(), 1U);
    EXPECT_EQ(p.lines[0].text(), "Garçom\u2400!");
}

TEST(Preview, UnknownCommandsAreListedNotPrinted) {
    // The literal is split because B is a hex digit and would otherwise join the \x7A escape.
    const Preview p = decode_job(
        "A\x1B\x7A"
        "B"s,
        Family::esc_pos);
    ASSERT_EQ(p.lines.size(), 1U);
    EXPECT_EQ(p.lines[0].text(), "AB");
    ASSERT_EQ(p.unknown_commands.size(), 1U);
    EXPECT_EQ(p.unknown_commands[0], "1B 7A");
}

TEST(Preview, HtmlEscapesTextAndMarksFontsAndCuts) {
    const Preview p = decode_job(
        encode_job(Family::esc_pos, "<x> & \"y\"\r\n<e>AB</e>\r\n</corte_total>"), Family::esc_pos);
    const std::string html = render_html(p);
    EXPECT_NE(html.find("&lt;x&gt; &amp; &quot;y&quot;"), std::string::npos);
    EXPECT_EQ(html.find("<x>"), std::string::npos);
    // Two characters at double width take four columns, hence 4ch.
    EXPECT_NE(html.find("width:4ch\"><span class=\"e\">AB</span>"), std::string::npos);
    EXPECT_NE(html.find("class=\"cut\""), std::string::npos);
}

}  // namespace
}  // namespace dz::print
