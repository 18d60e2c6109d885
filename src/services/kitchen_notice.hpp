#pragma once
// The tickets that tell the kitchen an item it already printed was cancelled
// or changed ("CANCELADO MESA 12", "ALTERADO MESA 12"), composed as the
// kitchen ticket lays an item out and held in the print queue inside the
// write's transaction (services/print_queue.hpp).

#include <cstdint>
#include <optional>

#include "data/UPoolConnection.hpp"
#include "services/print_queue.hpp"

namespace dz::services::detail {

enum class Aviso { cancelado, alterado };

// After the write's statements on item id of table codmesa: holds the
// kitchen's ticket in held when the kitchen printed the item (impresso 'S').
// antes is the quantity before the write (nothing: unchanged); a change of an
// item already cancelled tells the kitchen nothing.
void avisar_cozinha(data::Transaction& tx, std::int32_t codmesa, std::int32_t id, Aviso aviso,
                    std::optional<double> antes, print_queue::Held& held);

}  // namespace dz::services::detail
