#include "api/uDazavudController.hpp"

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
        },
    };
}

}  // namespace dz::api
