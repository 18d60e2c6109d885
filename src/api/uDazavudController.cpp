#include "api/uDazavudController.hpp"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "api/actor.hpp"
#include "api/event_routes.hpp"
#include "api/kitchen_routes.hpp"
#include "api/waiter_routes.hpp"
#include "common/json_text.hpp"
#include "common/numbers.hpp"
#include "model/body_binding.hpp"
#include "model/uParametroSistemaClass.hpp"
#include "model/uPedidosClass.hpp"
#include "model/uUsuariosClass.hpp"
#include "services/audit.hpp"
#include "services/uParametroSistemaService.hpp"
#include "services/uPedidosService.hpp"
#include "services/uProdutosService.hpp"
#include "services/uUsuariosService.hpp"
#include "web/ActionContext.hpp"

namespace dz::api {

using web::ActionContext;
using web::Method;
namespace audit = services::audit;

namespace {

// Runs a write or print and records it in the audit trail with its answer,
// after the store's commit. The reason is read first, so a malformed one is
// refused before anything is written. write(entry) fills what it learns.
template <class Write>
void audited(ActionContext& c, std::string_view action, Write&& write) {
    audit::Entry entry;
    entry.action = action;
    entry.reason = audit::reason_of(c.request().headers.get(audit::kReasonHeader));
    std::string answer = write(entry);
    entry.outcome = answer;
    // A signed-in waiter's act is theirs on the admin page, whoever's item it touched.
    if (const SignedInWaiter* w = c.waiter()) {
        entry.codven = w->codven;
        entry.nomven = w->nomven.empty() ? w->nomusu : w->nomven;
    }
    audit::record(actor_of(c), entry);
    c.render_text(std::move(answer));
}

// An item as a device's body leaves it.
audit::Item item_of(const model::TMesasItens& item) {
    return {item.codpro, item.nompro, item.qtdpro, item.obs, item.valtot, item.codven, item.nomven};
}

std::string money_text(double value) { return json::general(value); }

// The answer of an act that may need a manager: a refusal named on it, and
// the trail told who approved or that nobody did.
std::string approved(ActionContext& c, const services::Approval& approval, audit::Entry& e,
                     std::string answer) {
    garcom::name_refusal(c, approval);
    std::string note;
    if (approval.approved()) note = "aprovado pelo gerente " + std::to_string(approval.manager());
    if (approval.refused()) note = "recusado: sem aprovação de gerente";
    if (!note.empty()) e.detail = e.detail.empty() ? note : e.detail + "; " + note;
    return answer;
}

// Sets flag on the rows of the named actions; a name that is no route's is a
// mistake in this file and stops the start.
template <std::size_t N>
void mark(web::Controller& controller, const std::string_view (&actions)[N],
          bool web::RouteRow::*flag) {
    std::size_t marked = 0;
    for (auto& row : controller.rows) {
        for (const std::string_view action : actions) row.*flag = row.*flag || row.action == action;
        if (row.*flag) ++marked;
    }
    if (marked != N) throw std::logic_error("an action in a route list names no route");
}

// An item as a signed-in waiter writes it: under the token's seller (the
// user's name when the user has no seller's name), whatever the body said.
model::TMesasItens signed_by(const ActionContext& c, model::TMesasItens item) {
    if (const SignedInWaiter* w = c.waiter()) {
        item.codven = w->codven;
        item.nomven = w->nomven.empty() ? w->nomusu : w->nomven;
    }
    return item;
}

}  // namespace

web::Controller TControllerDazavud::controller() {
    // Routes are tried in this order and the first match wins, so a row goes at
    // its place in this list (a GET placeholder may swallow a later literal, as
    // /usuario/($pCodUsu) does /usuario/vendedor):
    //   Index, GetUsuarios, GetUsuario, GetParametroSistema, GetProdutos,
    //   ListarProdutos, GetGrupos, AddItem, EditarItem, GetAdicionais,
    //   GetPreferencias, GetAdicionaisItemMesa, GetPreferenciasItemMesa,
    //   GetItensMesa, IncluirAdicional, IncluirPreferencia, ExcluirAdicionaisMesa,
    //   ExcluirAdicionalItemMesa, ExcluirPreferenciaItemMesa, ExcluirPreferenciasMesa,
    //   ExcluirItem, RetornarSituacaoMesa, MarcarItemMesaComoImpresso,
    //   RetornarQtdAdicional, GetPedidos, AbrirMesa, GerarID, GetVendedor,
    //   ImprimirPedidoCozinha, ImprimirConferenciaMesa, ImprimirItemCozinha,
    //   then the waiters' sign-in: Entrar, Renovar, Sair, then the kitchen
    //   screen's: CozinhaEstacoes, CozinhaTela, CozinhaPronto, CozinhaVoltar, CozinhaRiscar.
    // A row: {"Action", Method::Get, "/path/($pName)", [](ActionContext& c) { ... }}.
    // Path values come from c.text / c.integer / c.floating (a bad number is
    // the 400 binding error); answers go out through c.render_text or
    // c.render_record_json. Method::Post rows run as a guarded block: any
    // failure, body binding included, answers 500 with an empty classname.
    web::Controller controller{
        "TControllerDazavud",
        "/api",
        {
            {"Index", Method::Get, "", [](ActionContext& c) { c.render_html(kIndexPage); }, true},
            {"GetUsuarios", Method::Get, "/usuarios",
             [](ActionContext& c) {
                 c.render_record_json(
                     model::to_json(garcom::as_sent(services::TUsuariosService::GetUsuarios())));
             }},
            {"GetUsuario", Method::Get, "/usuario/($pCodUsu)",
             [](ActionContext& c) {
                 c.render_record_json(model::to_json(
                     garcom::as_sent(services::TUsuariosService::GetUsuario(c.text("pCodUsu")))));
             }},
            {"GetParametroSistema", Method::Get, "/parametro/sistema",
             [](ActionContext& c) {
                 c.render_record_json(
                     model::to_json(services::TParametroSistemaService::GetParametroSistema()));
             }},
            {"GetProdutos", Method::Get, "/produtos/produtos/($pFiltro)",
             [](ActionContext& c) {
                 c.render_text(services::TProdutosService::GetProdutos(c.text("pFiltro")));
             }},
            {"ListarProdutos", Method::Get,
             "/produtos/listarprodutos/($pNomPro)/($pCodGru)/($pCodPro)",
             [](ActionContext& c) {
                 c.render_text(services::TProdutosService::ListarProdutos(
                     c.text("pNomPro"), c.text("pCodGru"), c.text("pCodPro")));
             }},
            {"GetGrupos", Method::Get, "/produtos/grupos",
             [](ActionContext& c) { c.render_text(services::TProdutosService::GetGrupos()); }},
            {"AddItem", Method::Post, "/pedido/additem",
             [](ActionContext& c) {
                 const auto item = model::bind_body<model::TMesasItens>(c.content_type(), c.body());
                 const auto signed_item = signed_by(c, item);
                 audited(c, audit::kIncluirItem, [&](audit::Entry& e) {
                     e.codmesa = signed_item.codmesa;
                     e.item = signed_item.id;
                     e.codven = signed_item.codven;
                     e.nomven = signed_item.nomven;
                     e.depois = item_of(signed_item);
                     return services::TPedidosService::AddItem(signed_item);
                 });
             }},
            {"EditarItem", Method::Post, "/pedido/editaritem",
             [](ActionContext& c) {
                 const auto item = model::bind_body<model::TMesasItens>(c.content_type(), c.body());
                 const auto approval = garcom::approval_of(c);
                 audited(c, audit::kEditarItem, [&](audit::Entry& e) {
                     e.codmesa = item.codmesa;
                     e.item = item.idlan;
                     std::string answer = approved(c, approval, e,
                                                   services::TPedidosService::EditarItem(
                                                       signed_by(c, item), approval, &e.antes));
                     // An edit changes the quantity, the total and the note; the product stays.
                     audit::Item depois = e.antes.value_or(audit::Item{});
                     depois.qtdpro = item.qtdpro;
                     depois.valtot = item.valtot;
                     depois.obs = item.obs;
                     e.depois = std::move(depois);
                     return answer;
                 });
             }},
            {"GetAdicionais", Method::Get, "/pedido/adicionais/($pCodGru)/($pCodPro)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::GetAdicionais(c.text("pCodGru"),
                                                                        c.text("pCodPro")));
             }},
            {"GetPreferencias", Method::Get, "/pedido/preferencias/($pCodGru)/($pCodPro)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::GetPreferencias(c.text("pCodGru"),
                                                                          c.text("pCodPro")));
             }},
            {"GetAdicionaisItemMesa", Method::Get,
             "/pedido/adicionaisitemmesa/($pCodMesa)/($pIdItemMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::GetAdicionaisItemMesa(
                     c.text("pCodMesa"), c.integer("pIdItemMesa")));
             }},
            {"GetPreferenciasItemMesa", Method::Get,
             "/pedido/preferenciasitemmesa/($pCodMesa)/($pIdItemMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::GetPreferenciasItemMesa(
                     c.text("pCodMesa"), c.integer("pIdItemMesa")));
             }},
            {"GetItensMesa", Method::Get, "/pedido/itensmesa/($pMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::GetItensMesa(c.text("pMesa")));
             }},
            {"IncluirAdicional", Method::Post, "/pedido/incluiradicional",
             [](ActionContext& c) {
                 const auto adicional =
                     model::bind_body<model::TAdicionais>(c.content_type(), c.body());
                 audited(c, audit::kIncluirAdicional, [&](audit::Entry& e) {
                     e.codmesa = adicional.codmesa;
                     e.item = adicional.iditemmesa;
                     e.detail = "adicional " + std::to_string(adicional.idadicionalitem) + " " +
                                adicional.nompro + ", valor " +
                                money_text(model::money_to_double(adicional.valor));
                     return services::TPedidosService::IncluirAdicionais(adicional);
                 });
             }},
            {"IncluirPreferencia", Method::Post, "/pedido/incluirpreferencia",
             [](ActionContext& c) {
                 const auto preferencia =
                     model::bind_body<model::TPreferencias>(c.content_type(), c.body());
                 audited(c, audit::kIncluirPreferencia, [&](audit::Entry& e) {
                     e.codmesa = preferencia.codmesa;
                     e.item = preferencia.iditemmesa;
                     e.detail = "preferência " + std::to_string(preferencia.idpreferenciaitem) +
                                " " + preferencia.descricao;
                     return services::TPedidosService::IncluirPreferencias(preferencia);
                 });
             }},
            {"ExcluirAdicionaisMesa", Method::Get,
             "/pedido/excluiradicionaismesa/($pCodMesa)/($pIdItemMesa)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 audited(c, audit::kExcluirAdicionais, [&](audit::Entry& e) {
                     // The values are converted in one call, in the order the route always had.
                     const auto run = [&](std::int32_t mesa, std::int32_t item) {
                         e.codmesa = mesa;
                         e.item = item;
                         return approved(c, approval, e,
                                         services::TPedidosService::ExcluirAdicionaisMesa(
                                             mesa, item, approval));
                     };
                     return run(c.integer("pCodMesa"), c.integer("pIdItemMesa"));
                 });
             }},
            {"ExcluirAdicionalItemMesa", Method::Get,
             "/pedido/excluiradicionalitemmesa/($pIdItemMesa)/($pIdAdicionalItem)/($pValor)/"
             "($pCodMesa)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 audited(c, audit::kExcluirAdicional, [&](audit::Entry& e) {
                     const auto run = [&](std::int32_t item, std::int32_t adicional, double valor,
                                          const std::string& mesa) {
                         e.item = item;
                         e.codmesa = dz::to_int32(mesa);
                         e.detail = "adicional " + std::to_string(adicional) + ", valor " +
                                    money_text(valor);
                         return approved(c, approval, e,
                                         services::TPedidosService::ExcluirAdicionalItemMesa(
                                             item, adicional, valor, mesa, approval));
                     };
                     return run(c.integer("pIdItemMesa"), c.integer("pIdAdicionalItem"),
                                c.floating("pValor"), c.text("pCodMesa"));
                 });
             }},
            {"ExcluirPreferenciaItemMesa", Method::Get,
             "/pedido/excluirpreferenciaitemmesa/($pIdItemMesa)/($pIdPreferenciaItem)",
             [](ActionContext& c) {
                 audited(c, audit::kExcluirPreferencia, [&](audit::Entry& e) {
                     const auto run = [&](std::int32_t item, std::int32_t preferencia) {
                         e.item = item;
                         e.detail = "preferência " + std::to_string(preferencia);
                         return services::TPedidosService::ExcluirPreferenciaItemMesa(item,
                                                                                      preferencia);
                     };
                     return run(c.integer("pIdItemMesa"), c.integer("pIdPreferenciaItem"));
                 });
             }},
            {"ExcluirPreferenciasMesa", Method::Get,
             "/pedido/excluirpreferenciasmesa/($pCodMesa)/($pIdItemMesa)",
             [](ActionContext& c) {
                 audited(c, audit::kExcluirPreferencias, [&](audit::Entry& e) {
                     const auto run = [&](std::int32_t mesa, std::int32_t item) {
                         e.codmesa = mesa;
                         e.item = item;
                         return services::TPedidosService::ExcluirPreferenciasMesa(mesa, item);
                     };
                     return run(c.integer("pCodMesa"), c.integer("pIdItemMesa"));
                 });
             }},
            {"ExcluirItem", Method::Get, "/pedido/excluiritem/($pCodMesa)/($pIdLan)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 audited(c, audit::kCancelarItem, [&](audit::Entry& e) {
                     const auto run = [&](std::int32_t mesa, std::int32_t item) {
                         e.codmesa = mesa;
                         e.item = item;
                         return approved(c, approval, e,
                                         services::TPedidosService::ExcluirItem(
                                             mesa, item, approval, &e.antes));
                     };
                     return run(c.integer("pCodMesa"), c.integer("pIdLan"));
                 });
             }},
            {"RetornarSituacaoMesa", Method::Get, "/pedido/situacaomesa/($pMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::RetornarSituacaoMesa(c.integer("pMesa")));
             }},
            {"MarcarItemMesaComoImpresso", Method::Get,
             "/pedido/marcaritemmesacomoimpresso/($pIdItemMesa)",
             [](ActionContext& c) {
                 audited(c, audit::kMarcarImpresso, [&](audit::Entry& e) {
                     e.item = c.integer("pIdItemMesa");
                     return services::TPedidosService::MarcarItemMesaComoImpresso(*e.item);
                 });
             }},
            {"RetornarQtdAdicional", Method::Get,
             "/pedido/retornarqtdadicional/($pCodMesa)/($pIdAdicionalItem)/($pIdItemMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::RetornarQtdAdicional(
                     c.integer("pCodMesa"), c.integer("pIdAdicionalItem"),
                     c.integer("pIdItemMesa")));
             }},
            {"GetPedidos", Method::Get, "/pedido/pedidos",
             [](ActionContext& c) { c.render_text(services::TPedidosService::GetPedidos()); }},
            {"AbrirMesa", Method::Get, "/pedido/abrirmesa/($pMesa)/($pCodUsu)/($pNomUsu)",
             [](ActionContext& c) {
                 audited(c, audit::kAbrirMesa, [&](audit::Entry& e) {
                     const std::string mesa = c.text("pMesa");
                     e.codmesa = dz::to_int32(mesa);
                     // A signed-in waiter opens the table under their own code and name.
                     const SignedInWaiter* w = c.waiter();
                     e.codven = w ? std::to_string(w->codusu) : c.text("pCodUsu");
                     e.nomven = w ? w->nomusu : c.text("pNomUsu");
                     return services::TPedidosService::AbrirMesa(mesa, e.codven, e.nomven);
                 });
             }},
            {"GerarID", Method::Get, "/pedido/gerarid/($pValor)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::GerarID(c.text("pValor")));
             }},
            // GetVendedor comes after GerarID and before the printing routes.
            {"GetVendedor", Method::Get, "/usuario/vendedor/($pCodVen)",
             [](ActionContext& c) {
                 c.render_text(services::TUsuariosService::GetVendedor(c.text("pCodVen")));
             }},
            {"ImprimirPedidoCozinha", Method::Get, "/pedido/imprimirpedidocozinha/($pCodMesa)",
             [](ActionContext& c) {
                 audited(c, audit::kImprimirCozinha, [&](audit::Entry& e) {
                     e.codmesa = c.integer("pCodMesa");
                     return services::TPedidosService::ImprimirPedidoCozinha(*e.codmesa);
                 });
             }},
            {"ImprimirConferenciaMesa", Method::Get, "/pedido/imprimirconferenciamesa/($pCodMesa)",
             [](ActionContext& c) {
                 audited(c, audit::kImprimirConferencia, [&](audit::Entry& e) {
                     e.codmesa = c.integer("pCodMesa");
                     return services::TPedidosService::ImprimirConferenciaMesa(*e.codmesa);
                 });
             }},
            {"ImprimirItemCozinha", Method::Get,
             "/pedido/imprimiritemcozinha/($pCodMesa)/($pIdItem)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 audited(c, audit::kImprimirItem, [&](audit::Entry& e) {
                     const auto run = [&](std::int32_t mesa, std::int32_t item) {
                         e.codmesa = mesa;
                         e.item = item;
                         return approved(
                             c, approval, e,
                             services::TPedidosService::ImprimirItemCozinha(mesa, item, approval));
                     };
                     return run(c.integer("pCodMesa"), c.integer("pIdItem"));
                 });
             }},
            {"Entrar", Method::Post, "/garcom/entrar", garcom::Entrar},
            {"Renovar", Method::Post, "/garcom/renovar", garcom::Renovar},
            {"Sair", Method::Post, "/garcom/sair", garcom::Sair},
            // The kitchen screen's (api/kitchen_routes.hpp).
            {"CozinhaEstacoes", Method::Get, "/cozinha/estacoes", cozinha::Estacoes},
            {"CozinhaTela", Method::Get, "/cozinha/tela/($pEstacao)", cozinha::Tela},
            {"CozinhaPronto", Method::Post, "/cozinha/pronto", cozinha::Pronto},
            {"CozinhaVoltar", Method::Post, "/cozinha/voltar", cozinha::Voltar},
            {"CozinhaRiscar", Method::Post, "/cozinha/riscar", cozinha::Riscar},
            // What changed, as it happens (api/event_routes.hpp).
            {"Eventos", Method::Get, "/eventos", Eventos},
        },
    };
    // The routes that change the store or print (drawing an id advances a
    // sequence): a request to one of them may carry an Idempotency-Key.
    static constexpr std::string_view kWrites[] = {
        "AddItem",
        "EditarItem",
        "IncluirAdicional",
        "IncluirPreferencia",
        "ExcluirAdicionaisMesa",
        "ExcluirAdicionalItemMesa",
        "ExcluirPreferenciaItemMesa",
        "ExcluirPreferenciasMesa",
        "ExcluirItem",
        "MarcarItemMesaComoImpresso",
        "AbrirMesa",
        "GerarID",
        "ImprimirPedidoCozinha",
        "ImprimirConferenciaMesa",
        "ImprimirItemCozinha",
    };
    mark(controller, kWrites, &web::RouteRow::writes);
    // Every write runs behind the waiter's sign-in token; one refused answers
    // what the route answers when it wrote nothing.
    static constexpr std::pair<std::string_view, std::string_view> kOwnFailure[] = {
        {"GerarID", R"({"id":"0"})"},
        {"ImprimirPedidoCozinha", R"({"result":"2"})"},
    };
    for (auto& row : controller.rows) {
        if (!row.writes) continue;
        std::string_view failure = R"({"mensagem":"ERRO"})";
        for (const auto& [action, text] : kOwnFailure)
            if (row.action == action) failure = text;
        row.run = garcom::behind_token(failure, std::move(row.run));
    }
    // The routes that print wait on a printer, which may take seconds to take
    // a job (or its time-out to pass): suspended, while the blocking pool sends it.
    static constexpr std::string_view kPrints[] = {
        "ImprimirPedidoCozinha",
        "ImprimirConferenciaMesa",
        "ImprimirItemCozinha",
    };
    mark(controller, kPrints, &web::RouteRow::blocks);
    // The event stream waits only on the hub, after its answer's head.
    for (auto& row : controller.rows) row.store_free = row.store_free || row.action == "Eventos";
    return controller;
}

}  // namespace dz::api
