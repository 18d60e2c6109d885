#include "services/uProdutosService.hpp"

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "data/UFuncoes.hpp"
#include "data/UPoolConnection.hpp"
#include "services/produtos_filtro.hpp"
#include "services/service_courses.hpp"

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

// The inner join drops a product whose codgru matches no group, and the group's flag hides its
// products even when they are active.
constexpr std::string_view kSqlListarProdutos =
    "select a.id, a.codgru, a.codpro, a.nompro, a.numfab, a.unipro, a.preven, b.nomgru "
    "from arqest a inner join arqgru b on (a.codgru = b.codgru) "
    "where a.ativo = 'S' and b.permitirvendapdvqdodav = 'S'";

constexpr int kListarProdutosLimite = 10;

}  // namespace

std::string TProdutosService::GetGrupos() { return detail::run_list(kSqlGrupos, {}); }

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
    try {
        return detail::run_list(sql, params);
    } catch (const StoreError& e) {
        // A literal of the wrong type, or a name the store does not know: the filter's fault.
        const std::string_view classe = std::string_view(e.sqlstate()).substr(0, 2);
        if (condicao.sql.empty() || (classe != "22" && classe != "42")) throw;
        throw StoreError(e.what(), e.sqlstate(),
                         "Filtro inválido: o banco de dados não aceitou um valor ou um nome dele");
    }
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
        // One code is enough to enter this branch, yet both are compared, each padded first: "12"
        // and "345" are sought as "0012" and "000345".
        sql += " and a.codgru = :codgru and a.codpro = :codpro";
        params.set("codgru", data::ZerosAEsquerda(pCodgru, 4));
        params.set("codpro", data::ZerosAEsquerda(pCodPro, 6));
    }
    // The limit has to follow the last where condition, so it is appended after the branches.
    sql += " limit " + std::to_string(kListarProdutosLimite);
    return detail::run_list(sql, params);
}

}  // namespace dz::services
