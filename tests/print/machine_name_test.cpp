/*
 * Checks that the machine name comes from the host name, cut at its first dot and lower-cased, and
 * that the clean-up drops separators.
 */
#include "print/machine_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace dz::print {
namespace {

TEST(LimparNomeMaquina, RemovesSeparatorsAndTrims) {
    struct Case {
        const char* in;
        const char* out;
    };
    // " - caixa " shows the order: trimming has to follow the removal, or the space after the dash
    // would remain. Inner spaces stay, as in "pc 1".
    const Case cases[] = {
        {"caixa-01", "caixa01"},
        {"CAIXA-01", "CAIXA01"},
        {"a.b(c)d/e-f:g>h", "abcdefgh"},
        {" - caixa ", "caixa"},
        {"pc (1)", "pc 1"},
        {"pc. ", "pc"},
        {"", ""},
        {"..--", ""},
        {"\tbar>\n", "bar"},
    };
    for (const Case& c : cases) EXPECT_EQ(LimparNomeMaquina(c.in), c.out) << c.in;
}

TEST(NomeComputador, IsThisHostsShortNameInLowerCase) {
    // The extra zeroed byte keeps the name terminated even when it fills the length passed.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, HOST_NAME_MAX), 0);
    std::string expected(host);
    expected = expected.substr(0, expected.find('.'));
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    EXPECT_EQ(NomeComputador(), expected);
    EXPECT_EQ(NomeMaquina(), LimparNomeMaquina(expected));
    EXPECT_EQ(NomeMaquina().find_first_of(".()/-:>ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
}

}  // namespace
}  // namespace dz::print
