#include "api/uDazavudController.hpp"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "api/waiter_routes.hpp"
#include "model/body_binding.hpp"
#include "model/uParametroSistemaClass.hpp"
#include "model/uPedidosClass.hpp"
#include "model/uUsuariosClass.hpp"
#include "services/uParametroSistemaService.hpp"
#include "services/uPedidosService.hpp"
#include "services/uProdutosService.hpp"
#include "services/uUsuariosService.hpp"
#include "web/ActionContext.hpp"

namespace dz::api {

using web::ActionContext;
using web::Method;

namespace {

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
    //   then the waiters' sign-in: Entrar, Renovar, Sair.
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
                 c.render_text(services::TPedidosService::AddItem(signed_by(c, item)));
             }},
            {"EditarItem", Method::Post, "/pedido/editaritem",
             [](ActionContext& c) {
                 const auto item = model::bind_body<model::TMesasItens>(c.content_type(), c.body());
                 const auto approval = garcom::approval_of(c);
                 garcom::render_approved(
                     c, approval,
                     services::TPedidosService::EditarItem(signed_by(c, item), approval));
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
                 c.render_text(services::TPedidosService::IncluirAdicionais(adicional));
             }},
            {"IncluirPreferencia", Method::Post, "/pedido/incluirpreferencia",
             [](ActionContext& c) {
                 const auto preferencia =
                     model::bind_body<model::TPreferencias>(c.content_type(), c.body());
                 c.render_text(services::TPedidosService::IncluirPreferencias(preferencia));
             }},
            {"ExcluirAdicionaisMesa", Method::Get,
             "/pedido/excluiradicionaismesa/($pCodMesa)/($pIdItemMesa)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 garcom::render_approved(
                     c, approval,
                     services::TPedidosService::ExcluirAdicionaisMesa(
                         c.integer("pCodMesa"), c.integer("pIdItemMesa"), approval));
             }},
            {"ExcluirAdicionalItemMesa", Method::Get,
             "/pedido/excluiradicionalitemmesa/($pIdItemMesa)/($pIdAdicionalItem)/($pValor)/"
             "($pCodMesa)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 garcom::render_approved(
                     c, approval,
                     services::TPedidosService::ExcluirAdicionalItemMesa(
                         c.integer("pIdItemMesa"), c.integer("pIdAdicionalItem"),
                         c.floating("pValor"), c.text("pCodMesa"), approval));
             }},
            {"ExcluirPreferenciaItemMesa", Method::Get,
             "/pedido/excluirpreferenciaitemmesa/($pIdItemMesa)/($pIdPreferenciaItem)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::ExcluirPreferenciaItemMesa(
                     c.integer("pIdItemMesa"), c.integer("pIdPreferenciaItem")));
             }},
            {"ExcluirPreferenciasMesa", Method::Get,
             "/pedido/excluirpreferenciasmesa/($pCodMesa)/($pIdItemMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::ExcluirPreferenciasMesa(
                     c.integer("pCodMesa"), c.integer("pIdItemMesa")));
             }},
            {"ExcluirItem", Method::Get, "/pedido/excluiritem/($pCodMesa)/($pIdLan)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 garcom::render_approved(c, approval,
                                         services::TPedidosService::ExcluirItem(
                                             c.integer("pCodMesa"), c.integer("pIdLan"), approval));
             }},
            {"RetornarSituacaoMesa", Method::Get, "/pedido/situacaomesa/($pMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::RetornarSituacaoMesa(c.integer("pMesa")));
             }},
            {"MarcarItemMesaComoImpresso", Method::Get,
             "/pedido/marcaritemmesacomoimpresso/($pIdItemMesa)",
             [](ActionContext& c) {
                 c.render_text(services::TPedidosService::MarcarItemMesaComoImpresso(
                     c.integer("pIdItemMesa")));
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
                 // A signed-in waiter opens the table under their own code and name.
                 const SignedInWaiter* w = c.waiter();
                 c.render_text(services::TPedidosService::AbrirMesa(
                     c.text("pMesa"), w ? std::to_string(w->codusu) : c.text("pCodUsu"),
                     w ? w->nomusu : c.text("pNomUsu")));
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
                 c.render_text(
                     services::TPedidosService::ImprimirPedidoCozinha(c.integer("pCodMesa")));
             }},
            {"ImprimirConferenciaMesa", Method::Get, "/pedido/imprimirconferenciamesa/($pCodMesa)",
             [](ActionContext& c) {
                 c.render_text(
                     services::TPedidosService::ImprimirConferenciaMesa(c.integer("pCodMesa")));
             }},
            {"ImprimirItemCozinha", Method::Get,
             "/pedido/imprimiritemcozinha/($pCodMesa)/($pIdItem)",
             [](ActionContext& c) {
                 const auto approval = garcom::approval_of(c);
                 garcom::render_approved(
                     c, approval,
                     services::TPedidosService::ImprimirItemCozinha(
                         c.integer("pCodMesa"), c.integer("pIdItem"), approval));
             }},
            {"Entrar", Method::Post, "/garcom/entrar", garcom::Entrar},
            {"Renovar", Method::Post, "/garcom/renovar", garcom::Renovar},
            {"Sair", Method::Post, "/garcom/sair", garcom::Sair},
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
    return controller;
}

}  // namespace dz::api
