#include "services/produtos_filtro.hpp"

#include <algorithm>
#include <cstddef>

#include "common/text.hpp"
#include "data/UPoolConnection.hpp"

namespace dz::services {

namespace {

enum class Tipo { Fim, Coluna, Texto, Numero, Operador, And, Or, Not, Like, AbreParen, FechaParen };

struct Token {
    Tipo tipo;
    std::string texto;  // column (lower case), literal value, or operator
    std::size_t posicao;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void recusar(const std::string& motivo, std::size_t posicao) {
    throw FiltroInvalido("Filtro inválido: " + motivo + " (posição " + std::to_string(posicao + 1) +
                         ")");
}

// Splits the filter into tokens; everything that is not part of the language
// (quotes other than ', ;, comments, casts, braces...) stops here.
std::vector<Token> tokens_de(std::string_view f) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        const std::size_t inicio = i;
        if (is_blank(c)) {
            ++i;
        } else if (is_letter(c)) {
            while (i < f.size() && (is_letter(f[i]) || is_digit(f[i]))) ++i;
            std::string palavra = to_lower(f.substr(inicio, i - inicio));
            if (palavra == "and") {
                out.push_back({Tipo::And, palavra, inicio});
            } else if (palavra == "or") {
                out.push_back({Tipo::Or, palavra, inicio});
            } else if (palavra == "not") {
                out.push_back({Tipo::Not, palavra, inicio});
            } else if (palavra == "like") {
                out.push_back({Tipo::Like, palavra, inicio});
            } else if (std::find(kColunasArqest.begin(), kColunasArqest.end(), palavra) !=
                       kColunasArqest.end()) {
                out.push_back({Tipo::Coluna, palavra, inicio});
            } else {
                recusar("coluna desconhecida \"" + std::string(f.substr(inicio, i - inicio)) + "\"",
                        inicio);
            }
        } else if (c == '\'') {
            std::string valor;
            ++i;
            for (;;) {
                if (i >= f.size()) recusar("texto sem aspa de fechamento", inicio);
                if (f[i] == '\'') {
                    if (i + 1 < f.size() && f[i + 1] == '\'') {
                        valor += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                valor += f[i++];
            }
            out.push_back({Tipo::Texto, std::move(valor), inicio});
        } else if (is_digit(c) || (c == '-' && i + 1 < f.size() && is_digit(f[i + 1]))) {
            ++i;
            while (i < f.size() && is_digit(f[i])) ++i;
            if (i < f.size() && f[i] == '.') {
                ++i;
                if (i >= f.size() || !is_digit(f[i])) recusar("número incompleto", inicio);
                while (i < f.size() && is_digit(f[i])) ++i;
            }
            // "12abc" or "1.5.2" is no number of this language.
            if (i < f.size() && (is_letter(f[i]) || f[i] == '.'))
                recusar("número inválido", inicio);
            out.push_back({Tipo::Numero, std::string(f.substr(inicio, i - inicio)), inicio});
        } else if (c == '(') {
            out.push_back({Tipo::AbreParen, "(", inicio});
            ++i;
        } else if (c == ')') {
            out.push_back({Tipo::FechaParen, ")", inicio});
            ++i;
        } else if (c == '=') {
            out.push_back({Tipo::Operador, "=", inicio});
            ++i;
        } else if (c == '<') {
            ++i;
            if (i < f.size() && (f[i] == '>' || f[i] == '=')) {
                out.push_back({Tipo::Operador, c + std::string(1, f[i]), inicio});
                ++i;
            } else {
                out.push_back({Tipo::Operador, "<", inicio});
            }
        } else if (c == '>') {
            ++i;
            if (i < f.size() && f[i] == '=') {
                out.push_back({Tipo::Operador, ">=", inicio});
                ++i;
            } else {
                out.push_back({Tipo::Operador, ">", inicio});
            }
        } else {
            const auto byte = static_cast<unsigned char>(c);
            recusar(byte >= 0x21 && byte < 0x7F
                        ? "caractere não permitido '" + std::string(1, c) + "'"
                        : std::string("caractere não permitido"),
                    inicio);
        }
    }
    out.push_back({Tipo::Fim, {}, f.size()});
    return out;
}

class Tradutor {
  public:
    Tradutor(std::vector<Token> tokens, std::string_view prefixo)
        : tokens_(std::move(tokens)), prefixo_(prefixo) {}

    CondicaoFiltro traduzir() {
        std::string sql = condicao(0);
        if (atual().tipo != Tipo::Fim) {
            recusar(atual().tipo == Tipo::FechaParen ? "parêntese sem abertura"
                                                     : "esperado and, or ou fim do filtro",
                    atual().posicao);
        }
        return {"(" + sql + ")", std::move(valores_)};
    }

  private:
    [[nodiscard]] const Token& atual() const { return tokens_[pos_]; }
    const Token& avancar() { return tokens_[pos_++]; }

    std::string condicao(int profundidade) {
        std::string sql = termo(profundidade);
        while (atual().tipo == Tipo::Or) {
            avancar();
            sql += " or " + termo(profundidade);
        }
        return sql;
    }

    std::string termo(int profundidade) {
        std::string sql = fator(profundidade);
        while (atual().tipo == Tipo::And) {
            avancar();
            sql += " and " + fator(profundidade);
        }
        return sql;
    }

    std::string fator(int profundidade) {
        if (profundidade >= kFiltroProfundidadeMaxima) {
            recusar("aninhamento profundo demais", atual().posicao);
        }
        if (atual().tipo == Tipo::Not) {
            avancar();
            return "not (" + fator(profundidade + 1) + ")";
        }
        if (atual().tipo == Tipo::AbreParen) {
            const std::size_t abertura = avancar().posicao;
            std::string sql = condicao(profundidade + 1);
            if (atual().tipo != Tipo::FechaParen) recusar("parêntese sem fechamento", abertura);
            avancar();
            return "(" + sql + ")";
        }
        return comparacao();
    }

    std::string comparacao() {
        std::string sql = operando();
        if (atual().tipo == Tipo::Operador) {
            sql += ' ' + avancar().texto + ' ';
        } else if (atual().tipo == Tipo::Like) {
            avancar();
            sql += " like ";
        } else if (atual().tipo == Tipo::Not && tokens_[pos_ + 1].tipo == Tipo::Like) {
            pos_ += 2;
            sql += " not like ";
        } else {
            recusar("esperado operador de comparação", atual().posicao);
        }
        return sql + operando();
    }

    std::string operando() {
        const Token& t = atual();
        switch (t.tipo) {
            case Tipo::Coluna:
                avancar();
                return t.texto;
            case Tipo::Texto:
            case Tipo::Numero: {
                if (valores_.size() >= kFiltroValoresMaximos) recusar("valores demais", t.posicao);
                std::string nome = std::string(prefixo_) + std::to_string(valores_.size() + 1);
                valores_.push_back({nome, t.texto});
                avancar();
                return ':' + nome;
            }
            case Tipo::Fim:
                recusar("filtro incompleto", t.posicao);
            default:
                recusar("esperado coluna ou valor", t.posicao);
        }
    }

    std::vector<Token> tokens_;
    std::string_view prefixo_;
    std::size_t pos_ = 0;
    std::vector<CondicaoFiltro::Valor> valores_;
};

}  // namespace

void CondicaoFiltro::bind(data::Params& params) const {
    for (const auto& v : valores) params.set_untyped(v.nome, v.texto);
}

CondicaoFiltro traduzir_filtro(std::string_view filtro, std::string_view prefixo) {
    if (filtro.empty()) return {};
    if (filtro.size() > kFiltroTamanhoMaximo) {
        throw FiltroInvalido("Filtro inválido: mais de " + std::to_string(kFiltroTamanhoMaximo) +
                             " caracteres");
    }
    // A bound value travels as a C string; a NUL would silently cut it.
    if (const auto nul = filtro.find('\0'); nul != std::string_view::npos) {
        recusar("caractere não permitido", nul);
    }
    return Tradutor(tokens_de(filtro), prefixo).traduzir();
}

}  // namespace dz::services
