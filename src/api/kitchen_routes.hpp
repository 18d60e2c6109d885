#pragma once
// The kitchen screen's routes under /api/cozinha (services/kitchen_screen.hpp):
// each answers its JSON, a refusal as {"erro":"..."} with 400 or 404, and 503
// while the local database, which keeps the screens' tickets, is off.

#include "web/ActionContext.hpp"

namespace dz::api::cozinha {

void Estacoes(web::ActionContext& c);  // GET /cozinha/estacoes
void Tela(web::ActionContext& c);      // GET /cozinha/tela/($pEstacao)
void Pronto(web::ActionContext& c);    // POST /cozinha/pronto {"id":n}
void Voltar(web::ActionContext& c);    // POST /cozinha/voltar {"id":n}
void Riscar(web::ActionContext& c);    // POST /cozinha/riscar {"id":n,"item":m}

}  // namespace dz::api::cozinha
