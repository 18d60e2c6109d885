// The system parameter record against a scratch store.

#include <gtest/gtest.h>

#include <string>

#include "services/uParametroSistemaService.hpp"
#include "support/pg_cluster.hpp"

namespace {

using dz::services::TParametroSistemaService;

// Checks how the system parameter record is read from table sistema. Each test fills the table
// with plain SQL, or leaves it empty, then calls GetParametroSistema once and compares fields of
// the returned object. The cases move from no row, through one row with its columns filled, to a
// row of nulls followed by a second row. The fixture adds nothing of its own to ScratchStoreTest,
// and the tests count on starting with no row in sistema.
class ParametroSistemaService : public dz::test::ScratchStoreTest {};

// A missing row is no error: the call returns an object whose texts are empty and whose numbers
// are 0.
TEST_F(ParametroSistemaService, EmptyTableGivesInitialValues) {
    const auto p = TParametroSistemaService::GetParametroSistema();
    EXPECT_EQ(p.xnomempresa, "");
    EXPECT_EQ(p.tipmainmenu, 0);
    EXPECT_EQ(p.xqtdmesasrest, 0);
    EXPECT_EQ(p.xvisniv1, "");
}

TEST_F(ParametroSistemaService, ReadsEveryParameterOfTheRow) {
    // The column list and the value list must stay in the same order. Codes such as codmun and
    // xnivel are quoted because they are compared as text later, while tipmainmenu,
    // xatucadastrocliprazo and xqtdmesasrest are plain numbers.
    sql("insert into sistema (xnomempresa, xendemp, xbaiemp, xmunemp, codmun, xestemp, xfonemp, "
        "xcnpjemp, xinsemp, xcepemp, gradeorcamento, tipmainmenu, lancartefnocx, lancartefdocaut, "
        "xhabcondicial, xnivel, xpermitirprecosuperirdonivel, xtravarestoqueneg, "
        "xatucadastrocliprazo, xliberarclienteorcam, xdavcalcdevlimite, verclidesatualizado, "
        "xhabctb, codplaest, codplaestalmoxarifado, codplaestfalta, codplaestsobra, xvisniv1, "
        "xvisniv2, xvisniv3, xvisniv4, xqtdmesasrest) values ('Cantina \"Zé\"', 'Rua A, 1', "
        "'Centro', 'Recife', '2611606', 'PE', '81 5555', '12.345.678/0001-90', 'ISENTO', "
        "'50000-000', 'S', 2, 'S', 'N', 'S', '2', 'S', 'S', 30, 'S', 'N', 'S', 'N', '1.1', '1.2', "
        "'1.3', '1.4', 'S', 'S', 'N', 'N', 25)");
    const auto p = TParametroSistemaService::GetParametroSistema();
    // The double quotes and the accented letter must come back exactly as stored, with no escaping
    // added on the way.
    EXPECT_EQ(p.xnomempresa, "Cantina \"Zé\"");
    EXPECT_EQ(p.xendemp, "Rua A, 1");
    EXPECT_EQ(p.xbaiemp, "Centro");
    EXPECT_EQ(p.xmunemp, "Recife");
    EXPECT_EQ(p.codmun, "2611606");
    EXPECT_EQ(p.xestemp, "PE");
    EXPECT_EQ(p.xfonemp, "81 5555");
    EXPECT_EQ(p.xcnpjemp, "12.345.678/0001-90");
    EXPECT_EQ(p.xinsemp, "ISENTO");
    EXPECT_EQ(p.xcepemp, "50000-000");
    EXPECT_EQ(p.gradeorcamento, "S");
    EXPECT_EQ(p.tipmainmenu, 2);
    EXPECT_EQ(p.lancartefnocx, "S");
    EXPECT_EQ(p.lancartefdocaut, "N");
    EXPECT_EQ(p.xhabcondicial, "S");
    EXPECT_EQ(p.xnivel, "2");
    EXPECT_EQ(p.xpermitirprecosuperirdonivel, "S");
    EXPECT_EQ(p.xtravarestoqueneg, "S");
    EXPECT_EQ(p.xatucadastrocliprazo, 30);
    EXPECT_EQ(p.xliberarclienteorcam, "S");
    EXPECT_EQ(p.xdavcalcdevlimite, "N");
    EXPECT_EQ(p.verclidesatualizado, "S");
    EXPECT_EQ(p.xhabctb, "N");
    EXPECT_EQ(p.codplaest, "1.1");
    EXPECT_EQ(p.codplaestalmoxarifado, "1.2");
    EXPECT_EQ(p.codplaestfalta, "1.3");
    EXPECT_EQ(p.codplaestsobra, "1.4");
    EXPECT_EQ(p.xvisniv1, "S");
    EXPECT_EQ(p.xvisniv2, "S");
    EXPECT_EQ(p.xvisniv3, "N");
    EXPECT_EQ(p.xvisniv4, "N");
    EXPECT_EQ(p.xqtdmesasrest, 25);
    // Never read.
    EXPECT_EQ(p.xdavarredondapar, "");
    EXPECT_EQ(p.xdavarredondapardec, 0);
}

TEST_F(ParametroSistemaService, NullsGiveInitialValuesAndTheFirstRowWins) {
    sql("insert into sistema (xnomempresa, tipmainmenu, xqtdmesasrest, xvisniv1) values "
        "('PRIMEIRA', null, null, null)");
    // The second row carries 40 tables where the first has null. A reader that filled gaps from
    // later rows, or kept the last row, would return 40 instead of 0.
    sql("insert into sistema (xnomempresa, xqtdmesasrest) values ('SEGUNDA', 40)");
    const auto p = TParametroSistemaService::GetParametroSistema();
    EXPECT_EQ(p.xnomempresa, "PRIMEIRA");
    EXPECT_EQ(p.tipmainmenu, 0);
    EXPECT_EQ(p.xqtdmesasrest, 0);
    EXPECT_EQ(p.xvisniv1, "");
}

}  // namespace
