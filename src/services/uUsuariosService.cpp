#include "services/uUsuariosService.hpp"

#include <cstdint>
#include <exception>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/numbers.hpp"
#include "data/UFuncoes.hpp"
#include "data/UPoolConnection.hpp"
#include "model/record_io.hpp"

namespace dz::services {

namespace {

// The left join keeps users that have no matching arqven row; an inner join would drop them from
// the list.
constexpr std::string_view kSqlUsuarios =
    "select A.codusu,A.nomusu,A.senusu,A.ususuper,A.id,A.acessomobile,A.libcliblq,A.libdesven,"
    "A.codven, B.nomven from arqusuarios A LEFT JOIN arqven B on (A.codven = B.codven)  "
    "order by A.codusu";

// Both joins are left joins, so a user without an arqmotoristas or arqven row is still found.
constexpr std::string_view kSqlUsuario =
    "select A.codusu, A.nomusu, A.senusu, A.habsgc, A.habsiscai, A.haborcam, A.blqfechavenda, "
    "A.ajuregponto, A.libcliblq, A.libdesven, A.xhabeditarprecocliente, A.veroutroscx, "
    "A.xperabrircaixa, A.xhablibdevaposdias, A.naoversaldocaixa, A.ususuper, A.usubloq, A.id, "
    "A.acessomobile, A.mantertreeviewvisivel, A.grauadministrativo, A.idfun, A.senusumd5, "
    "A.codven, A.xlibacessocontabanco, A.idimportacao, A.idempusu, A.xtempobloqueiosistema, "
    "A.gestorestoque, A.xperemitirnf, A.codbarlib, A.ctrsenlib, A.idmotorista, B.nommot, "
    "C.nomven from arqusuarios A "
    "left join arqmotoristas B on (A.idmotorista = B.id) "
    "left join arqven C on (A.codven = C.codven) "
    "where A.codusu = :codusu";

constexpr std::string_view kSqlVendedor = "select * from arqven where codven = :codven";

}  // namespace

// Each statement selects exactly the columns its records take; the other
// properties (idmotorista and nommot in the list) keep their initial values.
std::vector<model::TUsuarios> TUsuariosService::GetUsuarios() {
    const data::ResultSet rs = data::read(data::kConexaoLumbraEstoque, kSqlUsuarios);
    return model::from_rows<model::TUsuarios>(rs);
}

model::TUsuarios TUsuariosService::GetUsuario(std::string_view pCodUsu) {
    data::Params params;
    params.set("codusu", parse_int32(pCodUsu));
    const data::ResultSet rs = data::read(data::kConexaoLumbraEstoque, kSqlUsuario, params);
    if (rs.empty()) return {};
    return model::from_row<model::TUsuarios>(rs, 0);
}

std::string TUsuariosService::GetVendedor(std::string_view pCodVen) {
    data::Params params;
    params.set("codven", data::ZerosAEsquerda(pCodVen, 3));
    const data::ResultSet rs = data::read(data::kConexaoLumbraEstoque, kSqlVendedor, params);
    if (rs.empty()) return {};
    try {
        std::string out = "{\"codven\":";
        json::append_object_string(out, rs.as_text(0, "codven"));
        out += ",\"nomven\":";
        json::append_object_string(out, rs.as_text(0, "nomven"));
        out += '}';
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace dz::services
