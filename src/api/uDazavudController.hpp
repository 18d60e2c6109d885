#pragma once
// TControllerDazavud: the API's route table under /api and its actions.

#include "web/Router.hpp"

namespace dz::api {

inline constexpr const char* kIndexPage =
    "<h1><strong><p style = \"font-family:courier;\">API RESTFULL NFC-e</p></strong></h1>"
    "<p><h2>Servidor Varentis Inform\xC3\xA1tica - ATIVO</h2></p>";

class TControllerDazavud final {
  public:
    // The controller with its rows in matching order; compiled once by the router.
    [[nodiscard]] static web::Controller controller();
};

}  // namespace dz::api
