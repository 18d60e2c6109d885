/*
 * Checks zero filling and padding to a fixed width, a text cipher that works in hexadecimal, and
 * the form and loading of the cipher's key. The padding functions are driven by tables, while the
 * cipher tests compare `CifrarTexto` with a second implementation of its steps and with its own
 * inverse. The installed key is shared by the whole process: the cipher fixture installs the test
 * key before each of its tests, and a test outside it that installs a good key has to put the test
 * key back.
 */
#include "data/UFuncoes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/param_name.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"

namespace {

using dz::data::CifrarTexto;
using dz::data::PreencherAEsquerda;
using dz::data::ZerosAEsquerda;

// ---- ZerosAEsquerda ---------------------------------------------------------

struct ZerosCase {
    // The number as text, in the notation that `separator` selects.
    const char* value;
    int width;
    char separator;
    const char* expected;
};

class ZerosAEsquerdaTest : public testing::TestWithParam<ZerosCase> {};

TEST_P(ZerosAEsquerdaTest, FillsTheRoundedNumber) {
    const auto& c = GetParam();
    EXPECT_EQ(ZerosAEsquerda(c.value, c.width, c.separator), c.expected)
        << "value '" << c.value << "' width " << c.width;
}

// Halves round away from zero: "2,5" gives 3 and "-2,5" gives -3, with the zeros put before the
// sign, "00-3". Unreadable text counts as 0. A whole number wider than the field yields an empty
// text, as "1234567" does in 6, but the value's own text, used beyond 64 bits, is cut to its first
// characters instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ZerosAEsquerdaTest,
    testing::Values(ZerosCase{"3", 3, ',', "003"}, ZerosCase{"12", 4, ',', "0012"},
                    ZerosCase{"", 6, ',', "000000"}, ZerosCase{"abc", 4, ',', "0000"},
                    ZerosCase{"1234567", 6, ',', ""}, ZerosCase{"123456", 6, ',', "123456"},
                    ZerosCase{"007", 2, ',', "07"}, ZerosCase{" 42 ", 4, ',', "0042"},
                    // the regional decimal separator; the other one makes the text unreadable
                    ZerosCase{"2,5", 3, ',', "003"}, ZerosCase{"12,4", 3, ',', "012"},
                    ZerosCase{"2.5", 3, ',', "000"}, ZerosCase{"2.5", 3, '.', "003"},
                    ZerosCase{"2,5", 3, '.', "000"}, ZerosCase{"-2,5", 4, ',', "00-3"},
                    ZerosCase{"1.234", 6, ',', "000000"},  // no thousands separators
                    ZerosCase{"1e3", 4, ',', "1000"}, ZerosCase{"1e", 4, ',', "0000"},
                    ZerosCase{"12abc", 4, ',', "0000"}, ZerosCase{"-", 3, ',', "000"},
                    ZerosCase{"1e400", 4, ',', "0000"},  // overflow is unreadable
                    // no whole-number text beyond 64 bits: the value's own text
                    ZerosCase{"1e19", 6, ',', "001e19"},
                    ZerosCase{"99999999999999999999", 6, ',', "999999"},
                    ZerosCase{"5", 0, ',', ""}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.value); });

// This overload takes no separator, so only texts without a decimal part are used, and the result
// does not hinge on the regional setting.
TEST(ZerosAEsquerda, RegionalOverloadReadsWholeNumbers) {
    EXPECT_EQ(ZerosAEsquerda("12", 4), "0012");
    EXPECT_EQ(ZerosAEsquerda("x", 3), "000");
}

// ---- PreencherAEsquerda ---------------------------------------------------------

struct PadCase {
    const char* text;
    int width;
    char32_t fill;
    const char* expected;
};

class PreencherAEsquerdaTest : public testing::TestWithParam<PadCase> {};

TEST_P(PreencherAEsquerdaTest, PadsOrCuts) {
    const auto& c = GetParam();
    EXPECT_EQ(PreencherAEsquerda(c.text, c.width, c.fill), c.expected) << "text '" << c.text << "'";
}

// Text that is too long keeps its first characters, so "123456789" in 8 loses the 9. Width 0
// leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, PreencherAEsquerdaTest,
    testing::Values(PadCase{"7,50", 8, U' ', "    7,50"}, PadCase{"123456789", 8, U' ', "12345678"},
                    PadCase{"12345678", 8, U' ', "12345678"}, PadCase{"", 3, U'0', "000"},
                    PadCase{"abc", 0, U' ', ""},
                    // characters, not bytes
                    PadCase{"ção", 5, U' ', "  ção"}, PadCase{"ação", 2, U' ', "aç"},
                    PadCase{"1", 3, U'é', "éé1"}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

// ---- CifrarTexto ----------------------------------------------------------------------

class CifrarTextoTest : public testing::Test {
  protected:
    // Runs before each test, which also undoes the other key that one of these tests leaves
    // installed.
    void SetUp() override { dz::data::install_cipher_key(dz::test::kTestCipherKey); }

    // The enciphering steps with a chosen starting byte, so the tests can reach
    // the starting values that matter (255 above all).
    static std::string encipher_with_start(const std::vector<unsigned>& codes, unsigned s) {
        // The starting byte s opens the output as two digits. Each code p becomes (p + s) % 255,
        // is XORed with the next key character, and the result is both written and used as s for
        // the following code. With s = 16 and p = 65 the value before the XOR is 81.
        static const char* hex = "0123456789ABCDEF";
        const std::string_view key = dz::test::kTestCipherKey;
        std::string out{hex[s >> 4U], hex[s & 15U]};
        std::size_t k = 0;
        for (unsigned p : codes) {
            unsigned v = (p + s) % 255U;
            // k counts from 1 and is advanced before use, so the first code takes key[0] and the
            // one after the last key character takes key[0] again.
            k = k < key.size() ? k + 1 : 1;
            v ^= static_cast<unsigned char>(key[k - 1]);
            out += hex[v >> 4U];
            out += hex[v & 15U];
            s = v;
        }
        return out;
    }

    // Encodes up to three bytes, enough for the codes up to 255 used here: 255 becomes C3 BF.
    static std::string utf8(char32_t cp) {
        std::string out;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0U | (cp >> 6U));
            out += static_cast<char>(0x80U | (cp & 0x3FU));
        } else {
            out += static_cast<char>(0xE0U | (cp >> 12U));
            out += static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (cp & 0x3FU));
        }
        return out;
    }
};

// Of the eight digits, 10 is the starting byte and 04, A1 and DF carry one character each: ç and ã
// count as one code although they take two bytes in UTF-8.
TEST_F(CifrarTextoTest, KnownCiphertextDeciphers) {
    // Worked out by hand from the key's first three characters, starting byte 0x10.
    EXPECT_EQ(CifrarTexto("D", "1004A1DF"), "Açã");
    EXPECT_EQ(CifrarTexto("D", "1004a1df"), "Açã");  // either letter case
}

// The starting byte varies from call to call, so it is read back from the first two digits and the
// expected text is then computed from it. The fifteen characters give 2 + 30 digits, although the
// UTF-8 text is 17 bytes long.
TEST_F(CifrarTextoTest, EncipheringFollowsTheStepsForItsStartingByte) {
    const std::string text = "Servidor-01 ção";
    const std::string cipher = CifrarTexto("C", text);
    ASSERT_EQ(cipher.size(), 2 + 2 * 15U);
    const auto s = static_cast<unsigned>(std::stoul(cipher.substr(0, 2), nullptr, 16));
    std::vector<unsigned> codes;
    for (char32_t c : std::u32string(U"Servidor-01 ção")) {
        codes.push_back(static_cast<unsigned>(c));
    }
    EXPECT_EQ(cipher, encipher_with_start(codes, s));
}

// Codes 0 and 255 are left out because they are the same modulo 255 and cannot both come back. The
// round trip is repeated because each enciphering picks its own starting byte.
TEST_F(CifrarTextoTest, EveryCodeFrom1To254RoundTrips) {
    std::string text;
    for (char32_t cp = 1; cp <= 254; ++cp) {
        text += utf8(cp);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string cipher = CifrarTexto("C", text);
        ASSERT_EQ(cipher.size(), 2 + 2 * 254U);
        EXPECT_EQ(cipher.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        ASSERT_EQ(CifrarTexto("D", cipher), text) << cipher;
    }
}

TEST_F(CifrarTextoTest, KeyIsUsedInTurnBeyondItsLength) {
    const std::string text(300, 'x');  // wraps the 94-character key three times
    EXPECT_EQ(CifrarTexto("D", CifrarTexto("C", text)), text);
}

// About 57 different starting bytes are expected from 64 even draws out of 256, so the bound of 40
// leaves ample room for chance. Each ciphertext must still decipher to the same text.
TEST_F(CifrarTextoTest, TwoEncipheringsDiffer) {
    const std::string text = "LUMBRA_ESTOQUE";
    std::set<std::string> ciphers;
    for (int i = 0; i < 64; ++i) {
        const std::string cipher = CifrarTexto("C", text);
        EXPECT_EQ(CifrarTexto("D", cipher), text);
        ciphers.insert(cipher);
    }
    // 64 draws from 256 starting values: a clock seed would repeat within a tick.
    EXPECT_GE(ciphers.size(), 40U);
}

// Take s = 10: code 0 gives 10 % 255 = 10, and so does code 255, as 265 % 255 = 10; deciphering
// settles on 255. With s = 255 both give 0, and deciphering settles on 0.
TEST_F(CifrarTextoTest, CodeZeroAndCode255DependOnTheStartingValue) {
    // Code 0 comes back as 255 unless s is 255; code 255 comes back as 0 when s is 255.
    EXPECT_EQ(CifrarTexto("D", encipher_with_start({0}, 10)), utf8(255));
    EXPECT_EQ(CifrarTexto("D", encipher_with_start({0}, 255)), std::string(1, '\0'));
    EXPECT_EQ(CifrarTexto("D", encipher_with_start({255}, 255)), std::string(1, '\0'));
    EXPECT_EQ(CifrarTexto("D", encipher_with_start({255}, 7)), utf8(255));
    // s is also the preceding ciphertext byte: find a first character that leaves 255.
    const std::string_view key = dz::test::kTestCipherKey;
    // With s = 0 the sum is p itself, and XORing it with the first key character yields 255, which
    // becomes s for the second code. The assertion repeats that sum, since the modulo would turn a
    // p of 255 into 0.
    const unsigned p = 255U ^ static_cast<unsigned char>(key[0]);
    ASSERT_EQ(((p + 0U) % 255U) ^ static_cast<unsigned char>(key[0]), 255U);
    EXPECT_EQ(CifrarTexto("D", encipher_with_start({p, 0}, 0)), utf8(p) + std::string(1, '\0'));
}

// Two hexadecimal digits hold at most 255, so a higher code cannot be restored. Enciphering such
// text raises no error: the loss shows only when deciphering.
TEST_F(CifrarTextoTest, CodesAbove255DoNotComeBack) {
    for (const char* text : {"€", "Ā", "😀"}) {
        const std::string cipher = CifrarTexto("C", text);
        EXPECT_NE(CifrarTexto("D", cipher), text);
    }
    EXPECT_EQ(CifrarTexto("C", "😀").size(), 2 + 2 * 2U);  // two 16-bit halves
}

// The mode is matched exactly, in upper case and without blanks. Any other mode gives an empty
// text rather than an exception, even when the input would be valid ciphertext.
TEST_F(CifrarTextoTest, EmptyTextAndOtherModes) {
    EXPECT_EQ(CifrarTexto("C", ""), "");
    EXPECT_EQ(CifrarTexto("D", ""), "");
    for (const char* mode : {"c", "d", "X", "", "CD", "C "}) {
        EXPECT_EQ(CifrarTexto(mode, "texto"), "") << mode;
        EXPECT_EQ(CifrarTexto(mode, "1004A1DF"), "") << mode;
    }
}

// "12" has valid digits but is refused because nothing follows the starting byte. Signs and
// blanks, which common number parsers tolerate, are refused too, and so is a bad digit in the last
// pair, after good ones.
TEST_F(CifrarTextoTest, InvalidCiphertextRaisesConvertError) {
    for (const char* text : {"ZZ", "1", "12", "ZZ04", "10G4", "10 4", "10-4", "+104", "1004A1DZ"}) {
        try {
            (void)CifrarTexto("D", text);
            ADD_FAILURE() << "no error for '" << text << "'";
        } catch (const dz::ConvertError& e) {
            EXPECT_EQ(e.kind(), "EConvertError");
            EXPECT_NE(std::string(e.what()).find("not a valid hexadecimal number"),
                      std::string::npos);
        }
    }
}

TEST_F(CifrarTextoTest, OddLengthReadsTheLastDigitOnlyAsTheFirstPair) {
    // Three digits: the single digit is the first pair. Five: the loop stops
    // once the position reaches the length.
    EXPECT_EQ(CifrarTexto("D", "100").size(), 1U);
    // The trailing A has no partner and is dropped without an error, so both texts give the same
    // single character.
    EXPECT_EQ(CifrarTexto("D", "1004A"), CifrarTexto("D", "1004"));
}

// A wrong key is not detected: deciphering returns some other text instead of raising an error.
TEST_F(CifrarTextoTest, AnotherKeyDoesNotDecipher) {
    const std::string cipher = CifrarTexto("C", "192.168.0.10");
    dz::data::install_cipher_key(dz::test::kOtherCipherKey);
    EXPECT_NE(CifrarTexto("D", cipher), "192.168.0.10");
}

TEST_F(CifrarTextoTest, ConcurrentUseRoundTrips) {
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, with one element per thread, so the
    // counters need no lock. They are read only after every join.
    std::vector<int> failures(4, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&failures, t] {
            const std::string text = "mesa " + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                failures[t] += CifrarTexto("D", CifrarTexto("C", text)) == text ? 0 : 1;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- cipher key ---------------------------------------------------------------------

struct KeyCase {
    const char* name;
    std::string key;
    bool valid;
};

class CipherKeyTest : public testing::TestWithParam<KeyCase> {};

// `cipher_key_problem` returns a description or nothing, and `install_cipher_key` has to refuse
// the same keys by throwing.
TEST_P(CipherKeyTest, ChecksTheForm) {
    const auto& c = GetParam();
    const auto problem = dz::data::cipher_key_problem(c.key);
    EXPECT_EQ(!problem.has_value(), c.valid) << problem.value_or("");
    if (problem) {
        // A very short key could occur in the message by chance, and searching for an empty one
        // succeeds at position 0, so the check applies only to longer keys.
        if (c.key.size() > 3) {
            EXPECT_EQ(problem->find(c.key), std::string::npos) << "the key must not be quoted";
        }
        EXPECT_THROW(dz::data::install_cipher_key(c.key), std::invalid_argument);
    }
}

// Changes one character and keeps the length, so a refusal cannot come from the length rule.
std::string with_char(std::size_t at, char c) {
    std::string key(dz::test::kTestCipherKey);
    key[at] = c;
    return key;
}

// The good key has 94 characters; the length rows miss that by one on either side. The row without
// a blank has 93 + 1 = 94 characters, so its length is right.
INSTANTIATE_TEST_SUITE_P(
    Table, CipherKeyTest,
    testing::Values(KeyCase{"test_key", std::string(dz::test::kTestCipherKey), true},
                    KeyCase{"one_short", std::string(dz::test::kTestCipherKey).substr(1), false},
                    KeyCase{"one_long", std::string(dz::test::kTestCipherKey) + "A", false},
                    KeyCase{"lower_case_letter", with_char(0, 'a'), false},
                    KeyCase{"hyphen", with_char(0, '-'), false},
                    KeyCase{"two_blanks", with_char(0, ' '), false},
                    KeyCase{"no_blank", std::string(93, 'A') + "B", false},
                    KeyCase{"letter_beyond_ascii", std::string(92, 'A') + " é", false},
                    KeyCase{"empty", "", false}),
    [](const auto& row) { return std::string(row.param.name); });

// Loading from the environment reports a bad key as a configuration error that names the variable,
// where `install_cipher_key` throws `std::invalid_argument`.
TEST(CipherKeyEnvironment, MissingOrMalformedNamesTheSetting) {
    const std::string name(dz::data::kCipherKeyVariable);
    // The cast gives the list a single element type; a plain nullptr beside string literals would
    // not compile. A null value leaves the variable unset.
    for (const char* value : {static_cast<const char*>(nullptr), "short", ""}) {
        const dz::test::ScopedEnv key(name, value);
        try {
            dz::data::install_cipher_key_from_environment();
            ADD_FAILURE() << "no error";
        } catch (const dz::Error& e) {
            EXPECT_EQ(e.kind(), "EConfigError");
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    {
        const dz::test::ScopedEnv key(name, std::string(dz::test::kOtherCipherKey));
        dz::data::install_cipher_key_from_environment();
    }
    // Replaces the key just loaded from the environment, so that tests running later find the test
    // key, and the known ciphertext confirms the switch.
    dz::data::install_cipher_key(dz::test::kTestCipherKey);
    EXPECT_EQ(CifrarTexto("D", "1004A1DF"), "Açã");
}

}  // namespace
