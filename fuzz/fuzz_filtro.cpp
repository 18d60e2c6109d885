// The product filter on any bytes. Either the filter is refused with
// FiltroInvalido, or the statement text it gives is made only of fixed
// keywords, operators, parentheses, checked column names and placeholders
// :pfiltro1..n, one per bound value, in order. No byte of the input reaches
// the statement any other way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "services/produtos_filtro.hpp"

namespace {

constexpr std::string_view kPrefixo = "pfiltro";

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool allowed_word(std::string_view word) {
    static constexpr std::string_view kKeywords[] = {"and", "or", "not", "like"};
    if (std::find(std::begin(kKeywords), std::end(kKeywords), word) != std::end(kKeywords))
        return true;
    return std::find(dz::services::kColunasArqest.begin(), dz::services::kColunasArqest.end(),
                     word) != dz::services::kColunasArqest.end();
}

void check_statement(const dz::services::CondicaoFiltro& condicao) {
    const std::string& sql = condicao.sql;
    std::size_t next_placeholder = 1;
    for (std::size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == ' ' || c == '(' || c == ')' || c == '=') {
            ++i;
        } else if (c == '<' || c == '>') {
            ++i;
            if (i < sql.size() && (sql[i] == '=' || (c == '<' && sql[i] == '>'))) ++i;
        } else if (c == ':') {
            // A placeholder: the prefix and the next number, nothing else.
            const std::string expected = std::string(kPrefixo) + std::to_string(next_placeholder);
            FUZZ_CHECK(sql.compare(i + 1, expected.size(), expected) == 0);
            i += 1 + expected.size();
            FUZZ_CHECK(i == sql.size() || !is_word_char(sql[i]));
            FUZZ_CHECK(condicao.valores[next_placeholder - 1].nome == expected);
            ++next_placeholder;
        } else {
            FUZZ_CHECK(is_word_char(c));
            const std::size_t start = i;
            while (i < sql.size() && is_word_char(sql[i])) ++i;
            FUZZ_CHECK(allowed_word(std::string_view(sql).substr(start, i - start)));
        }
    }
    FUZZ_CHECK(next_placeholder - 1 == condicao.valores.size());
    FUZZ_CHECK(condicao.valores.size() <= dz::services::kFiltroValoresMaximos);
    // Values travel as C strings: a NUL would cut one short without a word.
    for (const auto& valor : condicao.valores)
        FUZZ_CHECK(valor.texto.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view filtro(reinterpret_cast<const char*>(data), size);
    try {
        const auto condicao = dz::services::traduzir_filtro(filtro, kPrefixo);
        if (filtro.empty()) {
            FUZZ_CHECK(condicao.sql.empty() && condicao.valores.empty());
            return 0;
        }
        FUZZ_CHECK(condicao.sql.size() >= 2 && condicao.sql.front() == '(' &&
                   condicao.sql.back() == ')');
        check_statement(condicao);
        // Parentheses balance, so the condition cannot close the statement's own.
        int depth = 0;
        for (const char c : condicao.sql) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            FUZZ_CHECK(depth >= 0);
        }
        FUZZ_CHECK(depth == 0);
    } catch (const dz::services::FiltroInvalido&) {
    }
    return 0;
}
