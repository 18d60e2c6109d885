#pragma once
// The connection settings dialog, as a console form (the server machines have
// no desktop). Four fields in tab order, Save and Cancel.
//
// Interactive form (standard input is a terminal): Tab / Shift-Tab move the
// focus through the four fields, "Gravar" and "Cancelar"; Enter in a field
// moves the focus to "Gravar"; Enter or space on a button presses it;
// Backspace deletes, Ctrl-U empties the field; Esc, Ctrl-C, Ctrl-D or the end
// of input cancel.
//
// Line form (standard input is not a terminal, e.g. a pipe): one line per field
// in tab order, each line being the field's text as typed (an empty line is an
// empty field; the defaults are not kept), then one confirmation line: "S",
// "s" or an empty line presses "Gravar", any other text presses "Cancelar". A
// failed check prints its message and reads that field again, then the
// confirmation again. The end of input cancels.

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace dz::host {

class TFrmConfConexao {
  public:
    enum class ModalResult { Save, Cancel };

    // FormCreate: the result fields empty, the edits at their defaults.
    TFrmConfConexao();

    // The form on standard input and output: interactive on a terminal, the
    // line form otherwise.
    ModalResult ShowModal();
    ModalResult ShowModalLines(std::istream& in, std::ostream& out);
    ModalResult ShowModalTerminal(int fd, std::ostream& out);

    // The result fields, filled only by a Save.
    [[nodiscard]] const std::string& HostServer() const noexcept { return FHostServer; }
    [[nodiscard]] const std::string& DataBaseServer() const noexcept { return FDataBaseServer; }
    [[nodiscard]] const std::string& HostDBTirvel() const noexcept { return FHostDBTirvel; }
    [[nodiscard]] const std::string& DataBaseDBTirvel() const noexcept { return FDataBaseDBTirvel; }

    static constexpr std::string_view kCaption = "Configurar Conexão de Acesso";
    static constexpr std::string_view kMsgIpServidor = "Informe o IP do Servidor!";
    static constexpr std::string_view kMsgDataBase = "Informe o DataBase !";

  private:
    struct Edit {
        std::string_view label;
        std::string text;
        bool capitals;  // letters are turned into capitals as they are typed
    };
    struct Failure {
        std::size_t field;
        std::string_view message;
    };

    void set_text(std::size_t field, std::string_view text);
    // The checks of the Save button; nothing when the dialog may close.
    [[nodiscard]] std::optional<Failure> btnGravarClick() const;
    void accept();

    std::array<Edit, 4>
        edits_;  // edtIpServer, edtDataBaseServer, edtIpDBTirvel, edtDataBaseDBTirvel
    std::string FHostServer;
    std::string FDataBaseServer;
    std::string FHostDBTirvel;
    std::string FDataBaseDBTirvel;
};

// Letters turned into capitals (ASCII and Latin-1), the rest unchanged.
std::string capitals(std::string_view text);

}  // namespace dz::host
