#pragma once
// The table-order service: tables, items and totals, add-ons and preferences,
// identifiers, and the kitchen and table-check tickets.
//
// Every operation is a class operation that takes its own store connection and
// answers a text the controller sends unchanged. Writes run in one transaction
// and answer {"mensagem":"SUCESSO"} only after the commit; any failure inside
// the transaction rolls it back and answers the operation's failure text. A
// failure to reach the store or to start the transaction escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/uPedidosClass.hpp"
#include "services/audit.hpp"
#include "services/manager_approval.hpp"

namespace dz::services {

class TPedidosService final {
  public:
    // Tables and identifiers.
    static std::string AbrirMesa(std::string_view pMesa, std::string_view pCodUsu,
                                 std::string_view pNomUsu);
    static std::string RetornarSituacaoMesa(std::int32_t pMesa);
    static std::string GetPedidos();
    static std::string GerarID(std::string_view pValor);

    // Items and the table total.
    static std::string AddItem(const model::TMesasItens& pItemMesa);
    // pAntes, when given, gets the item as the write's transaction found it
    // (nothing when no such item), for the audit trail.
    static std::string EditarItem(const model::TMesasItens& pItemMesa,
                                  const Approval& approval = {},
                                  std::optional<audit::Item>* pAntes = nullptr);
    static std::string ExcluirItem(std::int32_t pCodMesa, std::int32_t pIdLan,
                                   const Approval& approval = {},
                                   std::optional<audit::Item>* pAntes = nullptr);
    static std::string MarcarItemMesaComoImpresso(std::int32_t pIdItemMesa);
    static std::string GetItensMesa(std::string_view pMesa);

    // Add-ons and preferences.
    static std::string GetAdicionais(std::string_view pCodGru, std::string_view pCodPro);
    static std::string GetPreferencias(std::string_view pCodGru, std::string_view pCodPro);
    static std::string GetAdicionaisItemMesa(std::string_view pCodMesa, std::int32_t pIdItemMesa);
    static std::string GetPreferenciasItemMesa(std::string_view pCodMesa, std::int32_t pIdItemMesa);
    static std::string IncluirAdicionais(const model::TAdicionais& pAdicionais);
    static std::string IncluirPreferencias(const model::TPreferencias& pPreferencias);
    static std::string ExcluirAdicionalItemMesa(std::int32_t pIdItemMesa,
                                                std::int32_t pIdAdicionalItem, double pValor,
                                                std::string_view pCodMesa,
                                                const Approval& approval = {});
    static std::string ExcluirAdicionaisMesa(std::int32_t pCodMesa, std::int32_t pIdItemMesa,
                                             const Approval& approval = {});
    static std::string ExcluirPreferenciaItemMesa(std::int32_t pIdItemMesa,
                                                  std::int32_t pIdPreferenciaItem);
    static std::string ExcluirPreferenciasMesa(std::int32_t pCodMesa, std::int32_t pIdItemMesa);
    static std::string RetornarQtdAdicional(std::int32_t pCodMesa, std::int32_t pIdAdicionalItem,
                                            std::int32_t pIdItemMesa);

    // Tickets. Defined in uPedidosService_impressao.cpp.
    static std::string ImprimirPedidoCozinha(std::int32_t pCodMesa);
    static std::string ImprimirItemCozinha(std::int32_t pCodMesa, std::int32_t pIdItem,
                                           const Approval& approval = {});
    static std::string ImprimirConferenciaMesa(std::int32_t pCodMesa);
};

}  // namespace dz::services
