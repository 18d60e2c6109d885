/*
 * Checks reading and writing of the INI settings in two layers: first the functions that work on
 * plain text, then those that move the shared settings object to and from a file. The text tests
 * pass strings in and compare what comes back, so they need no key or folder. The file tests use a
 * fixture that installs the cipher key, makes a fresh folder and clears the shared settings around
 * each test. The round trip writes, clears the settings and loads again, so the values it compares
 * must have come through the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "data/UFuncoes.hpp"
#include "host/uConfigurarConexaoINI.hpp"
#include "support/param_name.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using dz::host::ini::read_value;
using dz::host::ini::write_values;

// ---- the INI text ----------------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* text;
    const char* key;
    // std::nullopt means that the key is not found in the section, an empty string that it is
    // there without a value. The rows "absent" and "empty value" keep the two apart.
    std::optional<std::string> expected;
};

class IniReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, FindsTheValue) {
    const auto& c = GetParam();
    EXPECT_EQ(read_value(c.text, "APPSRV", c.key), c.expected) << c.name;
}

// The first match inside the section counts: PARAM01=AB followed by PARAM01=CD gives AB. A key
// before any header or under [OTHER] is not found. A line splits at its first equals sign, so
// PARAM01=a=b gives a=b, and a line without one is passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, IniReadTest,
    testing::Values(
        ReadCase{"plain", "[APPSRV]\nPARAM01=AB12\n", "PARAM01", "AB12"},
        ReadCase{"crlf", "[APPSRV]\r\nPARAM01=AB12\r\nPARAM05=8170\r\n", "PARAM05", "8170"},
        ReadCase{"blanks around", "  [ APPSRV ]  \n  PARAM01  =  AB12  \n", "PARAM01", "AB12"},
        ReadCase{"letter case of names", "[appsrv]\nparam01=AB12\n", "PARAM01", "AB12"},
        ReadCase{"comments", "; settings\n[APPSRV]\n# PARAM01=XX\n;PARAM01=YY\nPARAM01=AB\n",
                 "PARAM01", "AB"},
        ReadCase{"other section first", "[OTHER]\nPARAM01=XX\n[APPSRV]\nPARAM01=AB\n", "PARAM01",
                 "AB"},
        ReadCase{"key only in another section", "[APPSRV]\nPARAM02=CD\n[OTHER]\nPARAM01=XX\n",
                 "PARAM01", std::nullopt},
        ReadCase{"before any section", "PARAM01=XX\n[APPSRV]\n", "PARAM01", std::nullopt},
        ReadCase{"absent", "[APPSRV]\nPARAM01=AB\n", "PARAM05", std::nullopt},
        ReadCase{"empty value", "[APPSRV]\nPARAM03=\n", "PARAM03", ""},
        ReadCase{"first of two", "[APPSRV]\nPARAM01=AB\nPARAM01=CD\n", "PARAM01", "AB"},
        ReadCase{"quoted", "[APPSRV]\nPARAM05=\"8170\"\n", "PARAM05", "8170"},
        ReadCase{"equals in value", "[APPSRV]\nPARAM01=a=b\n", "PARAM01", "a=b"},
        ReadCase{"byte-order mark", "\xEF\xBB\xBF[APPSRV]\nPARAM05=8080\n", "PARAM05", "8080"},
        ReadCase{"no final line end", "[APPSRV]\nPARAM05=8081", "PARAM05", "8081"},
        ReadCase{"line without =", "[APPSRV]\nPARAM05\nPARAM05=1\n", "PARAM05", "1"}),
    [](const auto& row) { return dz::test::name_part(row.param.name); });

TEST(IniWrite, NewFileHasTheKeysInOrder) {
    EXPECT_EQ(write_values("", "APPSRV", {{"PARAM01", "A"}, {"PARAM02", ""}, {"PARAM05", "8170"}}),
              "[APPSRV]\nPARAM01=A\nPARAM02=\nPARAM05=8170\n");
}

TEST(IniWrite, KeepsOtherContentAndReplacesInPlace) {
    const std::string before =
        "; kept\r\n[OTHER]\r\nX=1\r\n[appsrv]\r\nPARAM02 = "
        "old\r\nNOTE=kept\r\n\r\n[LAST]\r\nY=2\r\n";
    // PARAM02 exists, so its line is rewritten where it stands, losing the blanks around the
    // equals sign. PARAM01 is new and goes after NOTE=kept, the last filled line of the section,
    // so the blank line still separates it from [LAST]. The header keeps its lower case and the
    // new line takes the CRLF of the text.
    const std::string after =
        write_values(before, "APPSRV", {{"PARAM01", "N1"}, {"PARAM02", "N2"}});
    EXPECT_EQ(
        after,
        "; kept\r\n[OTHER]\r\nX=1\r\n[appsrv]\r\nPARAM02=N2\r\nNOTE=kept\r\nPARAM01=N1\r\n\r\n"
        "[LAST]\r\nY=2\r\n");
    EXPECT_EQ(read_value(after, "APPSRV", "PARAM01"), "N1");
    EXPECT_EQ(read_value(after, "LAST", "Y"), "2");
}

TEST(IniWrite, AppendsAMissingSection) {
    // The input stops without a line end. One has to be added before the blank line and the new
    // header, or the header would run on from X=1.
    EXPECT_EQ(write_values("[OTHER]\nX=1", "APPSRV", {{"PARAM05", "8170"}}),
              "[OTHER]\nX=1\n\n[APPSRV]\nPARAM05=8170\n");
}

// ---- the settings file -----------------------------------------------------------------

class SettingsFileTest : public testing::Test {
  protected:
    void SetUp() override {
        dz::data::install_cipher_key(dz::test::kTestCipherKey);
        std::string pattern = (fs::temp_directory_path() / "dazavud-ini-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so the pattern must be writable,
        // and it holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        file_ = folder_ / "ZORVENTIAS.INI";
        dz::settings() = {};
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure without throwing, so clearing the
        // settings still happens.
        std::error_code ec;
        fs::remove_all(folder_, ec);
        dz::settings() = {};
    }

    // Binary mode keeps \r\n as given. The temporary stream closes at the end of the statement, so
    // the text is on disk before a test loads it.
    void write(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
    [[nodiscard]] std::string read() const {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path folder_;
    fs::path file_;
};

TEST_F(SettingsFileTest, WriteThenReadRoundTrips) {
    // The port in memory is 9999 so that the 8170 found in the file cannot have come from it.
    dz::settings() = {"192.168.0.10", "LUMBRA_ESTOQUE", "", "DBTIRVELLOC", "9999"};
    dz::host::GravarConfiguracao(file_);
    const std::string first = read();

    // Every file written names port 8170, whatever the port in memory.
    EXPECT_EQ(read_value(first, "APPSRV", "PARAM05"), "8170");
    EXPECT_EQ(read_value(first, "APPSRV", "PARAM03"), "");  // the empty text enciphers to itself
    const auto host = read_value(first, "APPSRV", "PARAM01");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->size(), 2 + 2 * 12U);
    EXPECT_EQ(host->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(first.find("192.168"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(first.rfind("[APPSRV]\nPARAM01=", 0), 0U) << first;

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);

    // Cleared first, or the comparisons below would pass on the values still in memory.
    dz::settings() = {};
    dz::host::LerConfiguracao(file_);
    const auto& s = dz::settings();
    EXPECT_EQ(s.HostServer, "192.168.0.10");
    EXPECT_EQ(s.DataBaseServer, "LUMBRA_ESTOQUE");
    EXPECT_EQ(s.HostDBTirvel, "");
    EXPECT_EQ(s.DataBaseDBTirvel, "DBTIRVELLOC");
    EXPECT_EQ(s.PortServer, "8170");

    // Another write gives new ciphertexts for the same texts. The start byte
    // has 256 values, so one write in 256 repeats it by chance: of eight, one
    // differs unless the start is not random.
    bool changed = false;
    for (int i = 0; i < 8 && !changed; ++i) {
        dz::host::GravarConfiguracao(file_);
        changed = read_value(read(), "APPSRV", "PARAM01") != host;
    }
    EXPECT_TRUE(changed) << "eight writes gave the same ciphertext";
    // Loads the last file written, to show that a ciphertext with another start byte still gives
    // the same text.
    dz::settings() = {};
    dz::host::LerConfiguracao(file_);
    EXPECT_EQ(dz::settings().HostServer, "192.168.0.10");

    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, WriteKeepsOtherSectionsOfAnExistingFile) {
    write("[LOG]\r\nLEVEL=2\r\n[APPSRV]\r\nPARAM05=9000\r\n");
    dz::settings() = {"h", "D", "h2", "D2", ""};
    dz::host::GravarConfiguracao(file_);
    const std::string text = read();
    EXPECT_EQ(read_value(text, "LOG", "LEVEL"), "2");
    EXPECT_EQ(read_value(text, "APPSRV", "PARAM05"), "8170");
    EXPECT_NE(text.find("\r\n"), std::string::npos);
}

TEST_F(SettingsFileTest, AbsentKeysGiveEmptySettings) {
    dz::data::install_cipher_key(dz::test::kTestCipherKey);
    write("[APPSRV]\r\nPARAM01 = " + dz::data::CifrarTexto("C", "db.local") + "\r\n");
    // Filled with "x" so that an absent key is seen to overwrite its field with empty text and not
    // leave the old value.
    dz::settings() = {"x", "x", "x", "x", "x"};
    dz::host::LerConfiguracao(file_);
    const auto& s = dz::settings();
    EXPECT_EQ(s.HostServer, "db.local");
    EXPECT_EQ(s.DataBaseServer, "");
    EXPECT_EQ(s.HostDBTirvel, "");
    EXPECT_EQ(s.DataBaseDBTirvel, "");
    EXPECT_EQ(s.PortServer, "");  // start-up then uses 8080
}

TEST_F(SettingsFileTest, InvalidCiphertextRaisesConvertError) {
    // In turn: no hexadecimal digits, half a byte, a start byte with no text after it, and a bad
    // digit after a good start byte.
    for (const char* value : {"ZZ", "1", "12", "12G4"}) {
        write(std::string("[APPSRV]\nPARAM01=") + value + "\n");
        EXPECT_THROW(dz::host::LerConfiguracao(file_), dz::ConvertError) << value;
    }
}

TEST_F(SettingsFileTest, MissingFileLeavesTheSettingsAndSaysSo) {
    dz::settings() = {"a", "b", "c", "d", "e"};
    testing::internal::CaptureStdout();
    // SetUp makes the folder but not the file, so this load finds nothing. It must print the
    // message and return without throwing or touching the settings.
    dz::host::LerConfiguracao(file_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(dz::host::kMsgArquivoNaoEncontrado) + "\n");
    EXPECT_EQ(dz::settings().HostServer, "a");
    EXPECT_EQ(dz::settings().PortServer, "e");
}

TEST_F(SettingsFileTest, WriteIntoAMissingFolderFails) {
    // The parent folder does not exist; the write must throw and not create it.
    EXPECT_THROW(dz::host::GravarConfiguracao(folder_ / "absent" / "ZORVENTIAS.INI"), dz::Error);
}

TEST(SettingsFilePath, IsBesideTheExecutable) {
    const auto path = dz::host::settings_file_path();
    EXPECT_EQ(path.filename(), "ZORVENTIAS.INI");
    // On Linux /proc/self/exe links to the running program, here the test binary, so the expected
    // folder does not depend on the working directory.
    EXPECT_EQ(path.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
