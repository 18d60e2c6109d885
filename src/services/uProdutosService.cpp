#include "services/uProdutosService.hpp"

#include <string>

#include "data/UFuncoes.hpp"
#include "data/UPoolConnection.hpp"
#include "data/dataset_json.hpp"
#include "data/regional.hpp"
#include "services/produtos_filtro.hpp"

namespace dz::services {

namespace {

constexpr std::string_view kSqlGrupos =
    "SELECT codgru, nomgru, sequencia, comvista, comprazo, cfop, venestzerado, id, imobilizado, "
    "codpla, codpladepreciacao, codpladesp, perdepreanual FROM arqgru WHERE "
    "permitirvendapdvqdodav = 'S' ";

// The display texts are the store's own concatenations: a null operand makes
// the whole text null, which the devices expect.
constexpr std::string_view kSqlProdutos =
    "select numfab, codgru, codpro, nompro, unipro, precom, precus, precus2, id, ativo, "
    "'Grupo: ' || codgru || ' Produto: ' || codpro as prod, "
    "'Marca: ' || nommar as marca, "
    "'Estoque: ' || estatu || ' UN: ' || unipro as estoque, "
    "'Nº.Fábrica: ' || numfab as numerofab, "
    "to_char(preven, 'L90D99') as preco, "
    "preven from arqest where ativo = 'S'";

constexpr std::string_view kSqlListarProdutos =
    "select a.id, a.codgru, a.codpro, a.nompro, a.numfab, a.unipro, a.preven, b.nomgru "
    "from arqest a inner join arqgru b on (a.codgru = b.codgru) "
    "where a.ativo = 'S' and b.permitirvendapdvqdodav = 'S'";

constexpr int kListarProdutosLimite = 10;

// The list course: no rows give empty text; so does a conversion failure,
// which the devices only see as an empty list. Store failures escape.
std::string lista(std::string_view sql, const data::Params& params = {}) {
    data::Connection conn(data::kConexaoLumbraEstoque);
    const data::ResultSet rs = conn.query(sql, params);
    if (rs.empty()) return {};
    try {
        return data::dataset_to_json(rs, data::regional());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::string TProdutosService::GetGrupos() { return lista(kSqlGrupos); }

std::string TProdutosService::GetProdutos(std::string_view pFiltro) {
    // Refused before any connection is taken.
    const CondicaoFiltro condicao = traduzir_filtro(pFiltro);
    std::string sql(kSqlProdutos);
    data::Params params;
    if (!condicao.sql.empty()) {
        sql += " and ";
        sql += condicao.sql;
        condicao.bind(params);
    }
    return lista(sql, params);
}

std::string TProdutosService::ListarProdutos(std::string_view pNomPro, std::string_view pCodgru,
                                             std::string_view pCodPro) {
    std::string sql(kSqlListarProdutos);
    data::Params params;
    if (!pNomPro.empty()) {
        // An undecipherable name raises ConvertError, which escapes as a 500.
        const std::string nome = data::CifrarTexto("D", pNomPro);
        sql += " and a.nompro like :nompro";
        params.set("nompro", "%" + nome + "%");
    } else if (!pCodgru.empty() || !pCodPro.empty()) {
        sql += " and a.codgru = :codgru and a.codpro = :codpro";
        params.set("codgru", data::ZerosAEsquerda(pCodgru, 4));
        params.set("codpro", data::ZerosAEsquerda(pCodPro, 6));
    }
    sql += " limit " + std::to_string(kListarProdutosLimite);
    return lista(sql, params);
}

}  // namespace dz::services
