#pragma once
// The admin page's printer routes, under the admin credential and the
// same-origin check as the rest of /admin/api:
//
//   GET  /admin/api/grupos                  the store's product groups [{"codgru","nomgru"}]
//   GET  /admin/api/impressoras             each kitchen printer: its status now, its last jobs
//   POST /admin/api/impressoras/teste       {"estacao": "Grelha"} (null: sistema's): a test page
//   POST /admin/api/impressoras/reimprimir  {"id": 123}: a journal job printed again

#include "web/http_types.hpp"

namespace dz::host {

// Answers the request when its path is one of these routes; false otherwise.
bool answer_admin_printers(const web::Request& request, web::Response& response);

}  // namespace dz::host
