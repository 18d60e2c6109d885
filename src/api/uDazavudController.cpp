#include "api/uDazavudController.hpp"

#include "model/uParametroSistemaClass.hpp"
#include "model/uUsuariosClass.hpp"
#include "services/uParametroSistemaService.hpp"
#include "services/uProdutosService.hpp"
#include "services/uUsuariosService.hpp"
#include "web/ActionContext.hpp"

namespace dz::api {

using web::ActionContext;
using web::Method;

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
    //   ImprimirPedidoCozinha, ImprimirConferenciaMesa, ImprimirItemCozinha.
    // A row: {"Action", Method::Get, "/path/($pName)", [](ActionContext& c) { ... }}.
    // Path values come from c.text / c.integer / c.floating (a bad number is
    // the 400 binding error); answers go out through c.render_text or
    // c.render_record_json. Method::Post rows run as a guarded block: any
    // failure, body binding included, answers 500 with an empty classname.
    return web::Controller{
        "TControllerDazavud",
        "/api",
        {
            {"Index", Method::Get, "", [](ActionContext& c) { c.render_html(kIndexPage); }},
            {"GetUsuarios", Method::Get, "/usuarios",
             [](ActionContext& c) {
                 c.render_record_json(model::to_json(services::TUsuariosService::GetUsuarios()));
             }},
            {"GetUsuario", Method::Get, "/usuario/($pCodUsu)",
             [](ActionContext& c) {
                 c.render_record_json(
                     model::to_json(services::TUsuariosService::GetUsuario(c.text("pCodUsu"))));
             }},
            {"GetParametroSistema", Method::Get, "/parametro/sistema",
             [](ActionContext& c) {
                 c.render_record_json(model::to_json(
                     services::TParametroSistemaService::GetParametroSistema()));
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
            // GetVendedor comes after GerarID and before the printing routes.
            {"GetVendedor", Method::Get, "/usuario/vendedor/($pCodVen)",
             [](ActionContext& c) {
                 c.render_text(services::TUsuariosService::GetVendedor(c.text("pCodVen")));
             }},
        },
    };
}

}  // namespace dz::api
