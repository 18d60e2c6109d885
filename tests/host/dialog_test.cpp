/*
 * Runs the connection form through both of its front ends and judges each run by the returned
 * result and the four values read back through the getters. The line form gets a whole input
 * string and writes to a string stream, driven by a table of cases. The interactive form runs on a
 * pseudo-terminal: it blocks on a second thread while the test types keys at the master end. In
 * both, a cancelled run must leave all four values empty.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/uConfConexao.hpp"

namespace {

using dz::host::TFrmConfConexao;
using Result = TFrmConfConexao::ModalResult;

struct Fields {
    std::string host, database, host_local, database_local;
    bool operator==(const Fields&) const = default;
};

Fields fields_of(const TFrmConfConexao& form) {
    return {form.HostServer(), form.DataBaseServer(), form.HostDBTirvel(), form.DataBaseDBTirvel()};
}

// Each search resumes one character after the last hit, so overlapping occurrences count too.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// ---- the line form (standard input is a pipe) ---------------------------------------------

struct LinesCase {
    const char* name;
    // The whole of standard input; where the string stops, the form meets end of input.
    const char* input;
    Result result;
    Fields fields;
    std::vector<std::string_view> messages;  // in this order, once each
};

class DialogLinesTest : public testing::TestWithParam<LinesCase> {};

// Checks the opening title, then the messages in order, then that no further ones were shown.
TEST_P(DialogLinesTest, ChecksAndResult) {
    const auto& c = GetParam();
    TFrmConfConexao form;
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(form.ShowModalLines(in, out), c.result);
    EXPECT_EQ(fields_of(form), c.fields);

    const std::string shown = out.str();
    EXPECT_EQ(shown.rfind("Configurar Conexão de Acesso\n", 0), 0U) << shown;
    std::size_t from = 0;
    for (const auto message : c.messages) {
        const auto at = shown.find(std::string(message) + "\n", from);
        ASSERT_NE(at, std::string::npos) << message << " in\n" << shown;
        // Moving past this hit makes a message listed twice appear twice: {kIp, kIp} needs two
        // separate occurrences.
        from = at + 1;
    }
    // The loop above proves only that the expected messages are there. Equal totals rule out extra
    // ones, and for a case with an empty list they prove that neither message was shown.
    EXPECT_EQ(
        count(shown, TFrmConfConexao::kMsgIpServidor) + count(shown, TFrmConfConexao::kMsgDataBase),
        c.messages.size())
        << shown;
}

constexpr auto kIp = TFrmConfConexao::kMsgIpServidor;
constexpr auto kDb = TFrmConfConexao::kMsgDataBase;

// Input lines run: server address, database, local address, local database, then the confirmation,
// where S, s or an empty line saves. Database names come back in capitals, addresses as typed.
// After a failed check only the offending field is asked again, followed by a new confirmation. In
// server_checked_before_database the first S meets two empty fields and reports the address; h
// fills it, the next S reports the database, d fills that, and the last S saves.
INSTANTIATE_TEST_SUITE_P(
    Table, DialogLinesTest,
    testing::Values(
        LinesCase{"save",
                  "10.0.0.5\nlumbra_estoque\n\n\nS\n",
                  Result::Save,
                  {"10.0.0.5", "LUMBRA_ESTOQUE", "", ""},
                  {}},
        LinesCase{"empty_confirmation_saves_and_text_is_kept_as_typed",
                  " host \nDb 2\nlocal\ndbtirvelloc\n\n",
                  Result::Save,
                  {" host ", "DB 2", "local", "DBTIRVELLOC"},
                  {}},
        LinesCase{"lower_case_s_saves", "h\nd\n\n\ns\n", Result::Save, {"h", "D", "", ""}, {}},
        LinesCase{"empty_server_address_asks_again",
                  "\nLUMBRA_ESTOQUE\n\n\nS\n10.0.0.5\nS\n",
                  Result::Save,
                  {"10.0.0.5", "LUMBRA_ESTOQUE", "", ""},
                  {kIp}},
        LinesCase{"empty_database_asks_again",
                  "h\n\n\n\nS\nvendas\ns\n",
                  Result::Save,
                  {"h", "VENDAS", "", ""},
                  {kDb}},
        LinesCase{"server_checked_before_database",
                  "\n\nl\nx\nS\nh\nS\nd\nS\n",
                  Result::Save,
                  {"h", "D", "l", "X"},
                  {kIp, kDb}},
        LinesCase{"asked_again_and_still_empty",
                  "\nd\n\n\nS\n\nS\nh\nS\n",
                  Result::Save,
                  {"h", "D", "", ""},
                  {kIp, kIp}},
        LinesCase{"capitals_beyond_ascii",
                  "h\nestoque_ção\n\nloja_é\nS\n",
                  Result::Save,
                  {"h", "ESTOQUE_ÇÃO", "", "LOJA_É"},
                  {}},
        LinesCase{"crlf_lines", "h\r\nd\r\n\r\n\r\nS\r\n", Result::Save, {"h", "D", "", ""}, {}},
        LinesCase{"end_of_input_in_a_field_cancels", "h\nDB\n", Result::Cancel, {}, {}},
        LinesCase{"end_of_input_at_confirmation_cancels", "h\nDB\n\n\n", Result::Cancel, {}, {}},
        LinesCase{"other_answer_cancels", "h\nDB\n\n\nN\n", Result::Cancel, {}, {}},
        LinesCase{"end_of_input_after_a_failed_check_cancels",
                  "\nDB\n\n\nS\n",
                  Result::Cancel,
                  {},
                  {kIp}},
        LinesCase{"nothing_at_all_cancels", "", Result::Cancel, {}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the interactive form (standard input is a terminal) ------------------------------------

class DialogTerminalTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        if (master_ >= 0) {
            ::close(master_);
        }
        ::close(slave_);
    }

    // Runs the form on the terminal and types the keys once it reads raw keys.
    Result run(const std::string& keys, bool hang_up = false) {
        // ShowModalTerminal returns only when the form is closed, so it needs its own thread. The
        // tests read form_ and out_ after get() has returned, when that thread no longer touches
        // them.
        auto shown = std::async(std::launch::async, [this] {
            auto result = form_.ShowModalTerminal(slave_, out_);
            return result;
        });
        wait_for_raw_mode();
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        if (hang_up) {
            ::close(master_);
            // Marks the master as closed so that TearDown does not close the same descriptor
            // again.
            master_ = -1;
        }
        EXPECT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return shown.get();
    }

    // Keys typed earlier would meet the terminal's line editing, which handles Ctrl-U and
    // backspace itself and holds text back until a line ends. A cleared ICANON shows that the form
    // has taken over; the wait is at most 500 rounds of 10 ms, about 5 s.
    void wait_for_raw_mode() const {
        for (int i = 0; i < 500; ++i) {
            termios t{};
            if (::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the form never switched the terminal to raw keys";
    }

    int master_ = -1;
    int slave_ = -1;
    TFrmConfConexao form_;
    std::ostringstream out_;
};

TEST_F(DialogTerminalTest, TabMovesThroughTheFieldsAndEnterGoesToSave) {
    // Field 1 starts with its default; Ctrl-U empties it, letters become capitals.
    EXPECT_EQ(run("10.0.0.1\t\x15vendas\t\tdbx\x7f\x7fz\r\r"), Result::Save);
    // The fourth field starts as DBTIRVELLOC: dbx makes it DBTIRVELLOCDBX, two backspaces leave
    // DBTIRVELLOCD, and z gives DBTIRVELLOCDZ. The first Enter moves to Save, the second presses
    // it.
    EXPECT_EQ(fields_of(form_), (Fields{"10.0.0.1", "VENDAS", "", "DBTIRVELLOCDZ"}));
}

TEST_F(DialogTerminalTest, SaveWithAnEmptyServerAddressRefocusesIt) {
    // Two Enters press Save with the address empty; h then lands in that field without any Tab,
    // which shows the focus went back. The untouched database fields keep their defaults.
    EXPECT_EQ(run("\r\rh\r\r"), Result::Save);
    EXPECT_NE(out_.str().find(TFrmConfConexao::kMsgIpServidor), std::string::npos);
    EXPECT_EQ(fields_of(form_), (Fields{"h", "LUMBRA_ESTOQUE", "", "DBTIRVELLOC"}));
}

TEST_F(DialogTerminalTest, SaveWithAnEmptyDatabaseRefocusesIt) {
    // Ctrl-U must clear the default name first, or the check for an empty database would not
    // trigger.
    EXPECT_EQ(run("h\t\x15\r\rdb\r "), Result::Save);  // space presses the focused button
    EXPECT_NE(out_.str().find(TFrmConfConexao::kMsgDataBase), std::string::npos);
    EXPECT_EQ(fields_of(form_).database, "DB");
}

TEST_F(DialogTerminalTest, EscapeCancels) {
    EXPECT_EQ(run("10.0.0.1\x1b"), Result::Cancel);
    EXPECT_EQ(fields_of(form_), Fields{});
}

TEST_F(DialogTerminalTest, ShiftTabReachesCancel) {
    // ESC [ Z is what a terminal sends for Shift-Tab. From the first field it wraps backwards to
    // Cancel, and the form must not take its leading ESC for the Escape key.
    EXPECT_EQ(run("h\x1b[Z\r"), Result::Cancel);
    EXPECT_EQ(fields_of(form_), Fields{});
}

TEST_F(DialogTerminalTest, HangUpCancels) {
    // Closing the master after typing ends the terminal's input, and the address already typed
    // must be dropped.
    EXPECT_EQ(run("10.0.0.1", true), Result::Cancel);
    EXPECT_EQ(fields_of(form_), Fields{});
}

TEST_F(DialogTerminalTest, TerminalSettingsAreRestored) {
    termios before{};
    // Taken before the form runs, while the new terminal still has its initial settings.
    ASSERT_EQ(::tcgetattr(slave_, &before), 0);
    EXPECT_EQ(run("\x1b"), Result::Cancel);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

}  // namespace
