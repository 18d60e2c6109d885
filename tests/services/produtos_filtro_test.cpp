// The product filter language: what it accepts, what it emits, what it refuses.

#include "services/produtos_filtro.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_name.hpp"

namespace {

using dz::services::FiltroInvalido;
using dz::services::traduzir_filtro;

// Checks how traduzir_filtro turns a filter text into an SQL condition and a list of bound values.
// Accepted filters are compared with the exact SQL and values they must yield, while refused ones
// must end in FiltroInvalido. Literals leave the condition and return as numbered placeholders,
// whereas columns and operators are written out again in lower case. The closing tests try the
// size limits and a caller's own placeholder prefix.
struct Aceito {
    const char* filtro;
    // The exact output, with its spacing and the outer parentheses that let a caller join the
    // condition to others without changing precedence.
    const char* sql;
    // Literals in order of appearance, already unquoted: 'D''AVILA' is expected as D'AVILA.
    std::vector<std::string> valores;
};

class FiltroAceito : public testing::TestWithParam<Aceito> {};

TEST_P(FiltroAceito, EmitsCheckedNamesAndPlaceholdersOnly) {
    const auto c = traduzir_filtro(GetParam().filtro);
    EXPECT_EQ(c.sql, GetParam().sql);
    std::vector<std::string> valores;
    for (std::size_t i = 0; i < c.valores.size(); ++i) {
        // Numbering starts at 1 and follows the position in the list, so a name in the SQL leads
        // straight to its value.
        EXPECT_EQ(c.valores[i].nome, "pfiltro" + std::to_string(i + 1));
        valores.push_back(c.valores[i].texto);
    }
    // Comparing whole vectors also catches a missing or surplus value, which the loop alone would
    // let through.
    EXPECT_EQ(valores, GetParam().valores);
}

// Parentheses written in the filter are kept and "not" adds its own pair, so "not (preven > 5)"
// comes out with two. Two columns may be compared with each other, which binds nothing. An empty
// filter yields empty SQL without parentheses, unlike one made of blanks, which is refused further
// down.
INSTANTIATE_TEST_SUITE_P(
    Gramatica, FiltroAceito,
    testing::Values(
        Aceito{"codgru = '0001'", "(codgru = :pfiltro1)", {"0001"}},
        Aceito{"CODGRU='0001'", "(codgru = :pfiltro1)", {"0001"}},
        Aceito{"preven >= 10.5 AnD preven<100",
               "(preven >= :pfiltro1 and preven < :pfiltro2)",
               {"10.5", "100"}},
        Aceito{"preven > -3", "(preven > :pfiltro1)", {"-3"}},
        Aceito{"codpro <> '000012' or codpro <= '000002'",
               "(codpro <> :pfiltro1 or codpro <= :pfiltro2)",
               {"000012", "000002"}},
        Aceito{"nompro like '%CAF%'", "(nompro like :pfiltro1)", {"%CAF%"}},
        Aceito{"nompro NOT LIKE 'X%'", "(nompro not like :pfiltro1)", {"X%"}},
        Aceito{"not codgru = '1'", "(not (codgru = :pfiltro1))", {"1"}},
        Aceito{"nompro = 'D''AVILA'", "(nompro = :pfiltro1)", {"D'AVILA"}},
        Aceito{"nompro = ''''", "(nompro = :pfiltro1)", {"'"}},
        Aceito{"nompro = ''", "(nompro = :pfiltro1)", {""}},
        // Text that looks like SQL stays data.
        Aceito{"nompro = 'x''; drop table arqest; --'",
               "(nompro = :pfiltro1)",
               {"x'; drop table arqest; --"}},
        Aceito{"nompro = ':pfiltro1 $1 /* */'", "(nompro = :pfiltro1)", {":pfiltro1 $1 /* */"}},
        Aceito{"'ABC' = nompro", "(:pfiltro1 = nompro)", {"ABC"}},
        Aceito{"precus < precom", "(precus < precom)", {}},
        Aceito{"(codgru = '1' or codgru = '2') and not (preven > 5)",
               "((codgru = :pfiltro1 or codgru = :pfiltro2) and not ((preven > :pfiltro3)))",
               {"1", "2", "5"}},
        Aceito{"\t id\n=\r7 ", "(id = :pfiltro1)", {"7"}},
        Aceito{"nompro = 'Café ção'", "(nompro = :pfiltro1)", {"Café ção"}}, Aceito{"", "", {}}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.filtro); });

struct Recusado {
    const char* nome;
    // A std::string rather than a char pointer, because the Nul case holds a zero byte in the
    // middle that a C string would end at.
    std::string filtro;
};

class FiltroRecusado : public testing::TestWithParam<Recusado> {};

TEST_P(FiltroRecusado, RaisesFiltroInvalido) {
    try {
        const auto c = traduzir_filtro(GetParam().filtro);
        // Reached only when the filter was accepted; printing the SQL shows what slipped through.
        // An exception of another type is not caught here and fails the test as well.
        ADD_FAILURE() << "accepted, emitted: " << c.sql;
    } catch (const FiltroInvalido& e) {
        EXPECT_EQ(e.kind(), "EFiltroInvalido");
        EXPECT_EQ(e.status(), 500);
        EXPECT_NE(std::string(e.what()).find("Filtro inválido"), std::string::npos);
    }
}

// Wraps one comparison in n pairs of parentheses: aninhado(2) gives "((id = 1))".
std::string aninhado(int n) {
    return std::string(static_cast<std::size_t>(n), '(') + "id = 1" +
           std::string(static_cast<std::size_t>(n), ')');
}

// Joins comparisons with "or" so that the filter holds n literals: 3 gives "id = 0 or id = 1 or id
// = 2". The loop starts at 1 because the first comparison is already there.
std::string muitos_valores(int n) {
    std::string f = "id = 0";
    for (int i = 1; i < n; ++i) f += " or id = " + std::to_string(i);
    return f;
}

// The explicit length 14 keeps the zero byte and the closing quote of the Nul case. The fixed
// sizes 3000, 40 and 150 must stay beyond what the translator accepts; raising a limit past one of
// them turns that case into a failure.
INSTANTIATE_TEST_SUITE_P(
    Gramatica, FiltroRecusado,
    testing::Values(
        Recusado{"Separador", "id = 1; drop table arqest"}, Recusado{"SeparadorNoFim", "id = 1;"},
        Recusado{"ComentarioDeLinha", "id = 1 -- resto"},
        Recusado{"ComentarioDeBloco", "id = 1 /* x */"}, Recusado{"SubConsulta", "id = (select 1)"},
        Recusado{"SubConsultaIn", "id in (select id from arqusuarios)"},
        Recusado{"Funcao", "lower(nompro) = 'x'"}, Recusado{"FuncaoNoValor", "nompro = chr(39)"},
        Recusado{"ColunaDesconhecida", "senusu = 'x'"},
        Recusado{"ColunaQualificada", "arqest.id = 1"}, Recusado{"ColunaParecida", "id_1 = 1"},
        Recusado{"ColunaEntreAspasDuplas", "\"id\" = 1"},
        Recusado{"ParenteseSemFechamento", "(id = 1"}, Recusado{"ParenteseSemAbertura", "id = 1)"},
        Recusado{"ParentesesVazios", "()"}, Recusado{"TextoSemFechamento", "nompro = 'abc"},
        Recusado{"TextoSemFechamentoAposAspaDobrada", "nompro = 'abc''"},
        Recusado{"Cast", "id = 1::text"}, Recusado{"CastPorColuna", "id::text = '1'"},
        Recusado{"ColunaSozinha", "ativo"}, Recusado{"ValorSozinho", "'S'"},
        Recusado{"ComparacaoEncadeada", "id = 1 = 1"}, Recusado{"OperadorSemDireita", "id ="},
        Recusado{"AndSemDireita", "id = 1 and"}, Recusado{"OrNoInicio", "or id = 1"},
        Recusado{"NotSozinho", "not"}, Recusado{"OperadorDesconhecido", "id != 1"},
        Recusado{"Ilike", "nompro ilike 'x'"}, Recusado{"Between", "id between 1 and 2"},
        Recusado{"IsNull", "nommar is null"}, Recusado{"Concatenacao", "nompro = 'a' || 'b'"},
        Recusado{"Aritmetica", "preven + 1 > 2"}, Recusado{"NumeroInvalido", "id = 1.2.3"},
        Recusado{"NumeroComLetra", "id = 12abc"}, Recusado{"NumeroIncompleto", "id = 1."},
        Recusado{"Exponencial", "preven > 1e3"}, Recusado{"Dolar", "id = $1"},
        Recusado{"Dois pontos", "id = :pfiltro1"}, Recusado{"Barra invertida", "nompro = E'\\x27'"},
        Recusado{"Nul", std::string("nompro = 'a\0b'", 14)}, Recusado{"SoBrancos", "   "},
        Recusado{"Enorme", "nompro = '" + std::string(3000, 'A') + "'"},
        Recusado{"AninhamentoProfundo", aninhado(40)},
        Recusado{"NotsDemais", std::string(200, ' ') +
                                   [] {
                                       std::string s;
                                       // Forty prefixes in a row nest the condition without a
                                       // single parenthesis, so the depth limit has to count "not"
                                       // as well.
                                       for (int i = 0; i < 40; ++i) s += "not ";
                                       return s + "id = 1";
                                   }()},
        Recusado{"ValoresDemais", muitos_valores(150)}),
    [](const auto& row) { return dz::test::name_part(row.param.nome); });

// Takes the limits from the header, so it follows them when they change. Nesting is tried one
// level below the maximum, the number of values exactly at it.
TEST(FiltroLimites, AcceptsNestingAndValuesUpToTheLimits) {
    EXPECT_NO_THROW(traduzir_filtro(aninhado(dz::services::kFiltroProfundidadeMaxima - 1)));
    EXPECT_EQ(traduzir_filtro(muitos_valores(static_cast<int>(dz::services::kFiltroValoresMaximos)))
                  .valores.size(),
              dz::services::kFiltroValoresMaximos);
}

// Only the prefix changes; the numbering still starts at 1. The other tests leave the argument out
// and get "pfiltro".
TEST(FiltroPrefixo, NamesPlaceholdersWithTheCallersPrefix) {
    const auto c = traduzir_filtro("id = 1 or id = 2", "f_");
    EXPECT_EQ(c.sql, "(id = :f_1 or id = :f_2)");
}

}  // namespace
