/*
 * Checks how Regional writes and reads numbers, dates and times under different separators and
 * formats. Some tests build it from a named locale or the environment, the others from four
 * explicit strings, which frees them from the locales installed on the machine. The two number
 * tables run each row through a pair of machines with swapped separators, so confusing comma and
 * full stop shows up in at least one result. Apart from LC_ALL, which one test changes for a
 * moment, the tests share no state.
 */
#include "data/regional.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/param_name.hpp"
#include "support/scoped_env.hpp"

namespace {

using dz::data::Regional;

// The arguments are the decimal separator, the thousands separator, the short date format and the
// long time format. %T gives a 24-hour time, while %r in the machine below gives a 12-hour one
// with AM or PM.
Regional comma_machine() { return Regional(",", ".", "%d/%m/%Y", "%T"); }
Regional full_stop_machine() { return Regional(".", ",", "%m/%d/%Y", "%r"); }

TEST(Regional, ReadsTheBrazilianLocale) {
    // Needs pt_BR.UTF-8 installed on the machine, since from_locale throws for a locale it cannot
    // find.
    const Regional pt = Regional::from_locale("pt_BR.UTF-8");
    EXPECT_EQ(pt.decimal_separator(), ",");
    EXPECT_EQ(pt.thousands_separator(), ".");
    EXPECT_EQ(pt.date_separator(), "/");
    EXPECT_EQ(pt.time_separator(), ":");
    EXPECT_EQ(pt.format_short_date(2023, 4, 17), "17/04/2023");
    // pt_BR's T_FMT is %T: 24-hour, two digits each, exactly 8 characters.
    EXPECT_EQ(pt.format_long_time(14, 5, 9), "14:05:09");
    EXPECT_EQ(pt.format_long_time(0, 0, 0), "00:00:00");
}

TEST(Regional, ReadsThePosixLocale) {
    const Regional c = Regional::from_locale("C");
    EXPECT_EQ(c.decimal_separator(), ".");
    EXPECT_EQ(c.thousands_separator(), "");
    EXPECT_EQ(c.format_short_date(2023, 4, 17), "04/17/23");
    // Grouping is asked for, but the C locale has no thousands separator, so the digits stay
    // together.
    EXPECT_EQ(c.format_fixed(1234567.5, 2, true), "1234567.50");
}

TEST(Regional, UnknownLocaleIsAnError) {
    EXPECT_THROW((void)Regional::from_locale("xx_NOWHERE.UTF-8"), std::exception);
}

TEST(Regional, FromEnvironmentFollowsLcAll) {
    // The Regional is built while LC_ALL holds the given locale and is returned after that, so the
    // checks below read what was captured then, not the current environment.
    const auto under = [](const char* locale) {
        const dz::test::ScopedEnv lc_all("LC_ALL", locale);
        return Regional::from_environment();
    };
    const Regional pt = under("pt_BR.UTF-8");
    const Regional c = under("C");
    const Regional fallback = under("xx_NOWHERE.UTF-8");
    EXPECT_EQ(pt.decimal_separator(), ",");
    EXPECT_EQ(c.decimal_separator(), ".");
    EXPECT_EQ(fallback.decimal_separator(), ".");  // an uninstalled locale reads as C
}

TEST(Regional, SeparatorsComeFromTheFormats) {
    const Regional de(",", ".", "%d.%m.%Y", "%H:%M:%S");
    EXPECT_EQ(de.date_separator(), ".");
    std::string out;
    // The arguments go year, month, day but the text comes out day first, joined by the separator
    // found in the date format: 1999, 12, 31 gives 31.12.1999.
    de.append_dd_mm_yyyy(out, 1999, 12, 31);
    EXPECT_EQ(out, "31.12.1999");
    // %F contains no visible separator; it stands for %Y-%m-%d, so the dash is found only if the
    // format is expanded or tried out.
    const Regional iso(".", "", "%F", "%H.%M.%S");
    EXPECT_EQ(iso.date_separator(), "-");
    EXPECT_EQ(iso.time_separator(), ".");
    EXPECT_EQ(iso.format_short_date(2023, 4, 7), "2023-04-07");
    EXPECT_EQ(iso.format_long_time(9, 5, 1), "09.05.01");
}

TEST(Regional, TwelveHourLongTime) {
    const Regional us = full_stop_machine();
    EXPECT_EQ(us.format_long_time(14, 5, 9), "02:05:09 PM");
    // Hour 0 is written as 12 AM on a 12-hour clock, just as 14 becomes 02 PM above.
    EXPECT_EQ(us.format_long_time(0, 30, 0), "12:30:00 AM");
    EXPECT_EQ(us.format_short_date(2023, 4, 17), "04/17/2023");
}

TEST(Regional, NowIsTheLocalTimeInTheLongFormat) {
    // The time is read before and after the call, so a second that ticks over in between does not
    // fail the test: the result may match either reading.
    const std::time_t before = std::time(nullptr);
    const std::string now = comma_machine().now_long_time();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(now.size(), 8u);
    std::tm a{}, b{};
    localtime_r(&before, &a);
    localtime_r(&after, &b);
    const auto text = [](const std::tm& t) {
        char buf[16];
        std::strftime(buf, sizeof buf, "%H:%M:%S", &t);
        return std::string(buf);
    };
    EXPECT_TRUE(now == text(a) || now == text(b)) << now;
}

// One input with the text expected from each of the two machines.
struct FixedCase {
    double value;
    int decimals;
    bool thousands;
    const char* comma;
    const char* full_stop;
};

class FormatFixed : public testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixed, UsesTheMachineSeparators) {
    const auto& c = GetParam();
    EXPECT_EQ(comma_machine().format_fixed(c.value, c.decimals, c.thousands), c.comma);
    EXPECT_EQ(full_stop_machine().format_fixed(c.value, c.decimals, c.thousands), c.full_stop);
}

// 2.675 is stored slightly below its decimal value, so rounding the exact binary value would give
// 2.67; the table expects 2.68. 999.995 carries into a fourth digit, so grouping must come after
// rounding. 1e20 is beyond a 64-bit integer and must still print in full.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FormatFixed,
    testing::Values(FixedCase{0, 2, true, "0,00", "0.00"},
                    FixedCase{100, 2, false, "100,00", "100.00"},
                    FixedCase{12345.67, 2, true, "12.345,67", "12,345.67"},
                    FixedCase{12345.67, 2, false, "12345,67", "12345.67"},
                    FixedCase{1234567.891, 2, true, "1.234.567,89", "1,234,567.89"},
                    FixedCase{-1234.5, 2, true, "-1.234,50", "-1,234.50"},
                    FixedCase{2.675, 2, false, "2,68", "2.68"},  // half away from zero
                    FixedCase{-2.675, 2, false, "-2,68", "-2.68"},
                    FixedCase{0.005, 2, false, "0,01", "0.01"},
                    FixedCase{999.995, 2, true, "1.000,00", "1,000.00"},
                    FixedCase{-0.001, 2, false, "0,00", "0.00"},  // no minus on a zero
                    FixedCase{0.1 + 0.2, 2, false, "0,30", "0.30"},
                    FixedCase{1e20, 2, true, "100.000.000.000.000.000.000,00",
                              "100,000,000,000,000,000,000.00"},
                    FixedCase{0.5, 0, false, "1", "1"}, FixedCase{123.456, 0, true, "123", "123"},
                    FixedCase{0.00004, 4, false, "0,0000", "0.0000"},
                    FixedCase{0.00005, 4, false, "0,0001", "0.0001"}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.comma); });

TEST(Regional, GroupsWithAMultiByteSeparator) {
    // This separator, a narrow no-break space, takes three bytes in UTF-8, so grouping must insert
    // a whole string and not a single char.
    const Regional fr(",", "\u202f", "%d/%m/%Y", "%T");
    EXPECT_EQ(fr.format_fixed(1234567.5, 2, true), "1\u202f234\u202f567,50");
}

// An empty optional means that the machine must refuse the text.
struct ParseCase {
    const char* text;
    std::optional<double> comma;
    std::optional<double> full_stop;
};

class ParseNumber : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseNumber, ReadsOnlyTheMachineDecimalSeparator) {
    const auto& c = GetParam();
    EXPECT_EQ(comma_machine().parse_number(c.text), c.comma) << c.text;
    EXPECT_EQ(full_stop_machine().parse_number(c.text), c.full_stop) << c.text;
}

// Thousands separators are refused even where they fit the machine: "1.234,5" fails on both. Outer
// spaces, a plus sign, exponents and leading zeros are accepted, while "inf" and "nan" are not,
// although strtod would read them.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumber,
    testing::Values(ParseCase{"12", 12.0, 12.0}, ParseCase{"12,5", 12.5, std::nullopt},
                    ParseCase{"12.5", std::nullopt, 12.5}, ParseCase{" -3 ", -3.0, -3.0},
                    ParseCase{"+7", 7.0, 7.0}, ParseCase{"1E3", 1000.0, 1000.0},
                    ParseCase{"", std::nullopt, std::nullopt},
                    ParseCase{"abc", std::nullopt, std::nullopt},
                    ParseCase{"1,2,3", std::nullopt, std::nullopt},
                    ParseCase{"1.234,5", std::nullopt, std::nullopt},
                    ParseCase{"inf", std::nullopt, std::nullopt},
                    ParseCase{"nan", std::nullopt, std::nullopt},
                    ParseCase{"-", std::nullopt, std::nullopt}, ParseCase{"0012", 12.0, 12.0}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

}  // namespace
