#include "services/uParametroSistemaService.hpp"

#include "data/UPoolConnection.hpp"
#include "model/record_io.hpp"

namespace dz::services {

namespace {

constexpr std::string_view kSqlParametroSistema =
    "select xnomempresa, xendemp, xbaiemp, xmunemp, codmun,  xestemp, xfonemp, xcnpjemp, "
    "xinsemp, xcepemp, gradeorcamento, tipmainmenu, lancartefnocx, lancartefdocaut, "
    "xhabcondicial, xnivel, xpermitirprecosuperirdonivel, xtravarestoqueneg, "
    "xatucadastrocliprazo, xliberarclienteorcam, xdavcalcdevlimite, verclidesatualizado, "
    "xhabctb, codplaest, codplaestalmoxarifado, codplaestfalta, codplaestsobra, xvisniv1, "
    "xvisniv2, xvisniv3, xvisniv4, xqtdmesasrest from sistema ";

}  // namespace

// The statement does not read xdavarredondapar and xdavarredondapardec, so
// they keep their initial values; a null column reads as the initial value.
model::TParametroSistema TParametroSistemaService::GetParametroSistema() {
    const data::ResultSet rs = data::read(data::kConexaoLumbraEstoque, kSqlParametroSistema);
    if (rs.empty()) return {};
    return model::from_row<model::TParametroSistema>(rs, 0);
}

}  // namespace dz::services
