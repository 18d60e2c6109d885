#pragma once
// The back office's users and sellers, as the devices need them to sign a
// waiter in and to name a seller. The user records carry the stored password
// and its digest, because the devices check a waiter's password themselves.

#include <string>
#include <string_view>
#include <vector>

#include "model/uUsuariosClass.hpp"

namespace dz::services {

class TUsuariosService final {
  public:
    TUsuariosService() = delete;

    // Every user in ascending code, with the seller's name; the other
    // properties keep their initial values. Empty when there are no users.
    static std::vector<model::TUsuarios> GetUsuarios();
    // One user with every property; a record of initial values when no user
    // has that code. pCodUsu must be a decimal integer (ConvertError otherwise).
    static model::TUsuarios GetUsuario(std::string_view pCodUsu);
    // {"codven":"...","nomven":"..."} for the seller ZerosAEsquerda(pCodVen, 3),
    // or empty text when there is none or its row cannot be read.
    static std::string GetVendedor(std::string_view pCodVen);
};

}  // namespace dz::services
