#pragma once
// The waiter a request's sign-in token names: who the server, not the device,
// says is writing. Plain data, so every layer may carry it.

#include <cstdint>
#include <string>

namespace dz {

struct SignedInWaiter {
    std::int32_t codusu = 0;  // the back office's user code
    std::string nomusu;       // the user's name
    std::string codven;       // the user's seller code (arqusuarios.codven), possibly empty
    std::string nomven;       // the seller's name (arqven.nomven), empty without a seller
    bool manager = false;     // the user's record has ususuper "S": may approve costly acts
};

}  // namespace dz
