#pragma once
// The product filter that devices send to the product list: a small condition
// language over the columns of arqest, translated into statement text whose
// only inputs are fixed keywords, checked column names and named placeholders.
// Every literal becomes a bound value, so no byte of the request reaches SQL.
//
// Grammar (keywords and column names in any letter case, blanks between tokens):
//   condicao    := termo { OR termo }
//   termo       := fator { AND fator }
//   fator       := NOT fator | '(' condicao ')' | comparacao
//   comparacao  := operando ( '=' | '<>' | '<' | '<=' | '>' | '>=' | LIKE | NOT LIKE ) operando
//   operando    := coluna | texto | numero
//   coluna      := one of kColunasArqest (emitted in lower case)
//   texto       := "'" { any character but "'" | "''" } "'"
//   numero      := [ '-' ] digits [ '.' digits ]
// Precedence follows SQL: comparisons, then NOT, then AND, then OR.
// Literals are bound untyped, so the store gives each the type of the column it
// meets (codgru = 5 compares text with '5'; preven > 10 compares numbers).

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dz::data {
class Params;
}

namespace dz::services {

// The columns of arqest a filter may name: the ones db/schema.sql lays out. A
// fixed list rather than the catalogue, so what a filter can reach does not
// change with whatever else a back office adds to the table.
inline constexpr std::array<std::string_view, 17> kColunasArqest = {
    "id",     "codgru",  "codpro", "nompro", "numfab", "codbar",      "unipro", "preven", "precom",
    "precus", "precus2", "ativo",  "nommar", "estatu", "idadicional", "datcad", "datalt"};

inline constexpr std::size_t kFiltroTamanhoMaximo = 2000;  // bytes of filter text
inline constexpr int kFiltroProfundidadeMaxima = 32;       // nested '(' and NOT
inline constexpr std::size_t kFiltroValoresMaximos = 100;  // literals per filter

// A filter that is not an accepted condition.
class FiltroInvalido : public Error {
  public:
    explicit FiltroInvalido(const std::string& message) : Error("EFiltroInvalido", message) {}
};

struct CondicaoFiltro {
    struct Valor {
        std::string nome;   // placeholder name without the colon
        std::string texto;  // the literal as the store reads it (quotes removed, '' undone)
    };
    std::string sql;  // "" for an empty filter; otherwise a parenthesised condition
    std::vector<Valor> valores;

    // Binds every literal as an untyped value.
    void bind(data::Params& params) const;
};

// Translates the filter; placeholders are ":" + prefix + 1, 2, ... so that
// the caller can keep them apart from the statement's other parameters.
// Raises FiltroInvalido naming the problem.
CondicaoFiltro traduzir_filtro(std::string_view filtro, std::string_view prefixo = "pfiltro");

}  // namespace dz::services
