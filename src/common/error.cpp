#include "common/error.hpp"

namespace dz {

std::string StoreError::public_message() const {
    if (!public_text_.empty()) return public_text_;
    const std::string_view state = sqlstate_;
    const std::string_view group = state.substr(0, 2);
    // 08: no connection; 53: the store out of resources; 57P0x: shutting down.
    if (group == "08" || group == "53" || state.starts_with("57P0"))
        return "O banco de dados não respondeu";
    if (state == "57014") return "O banco de dados não respondeu a tempo";
    // 40: a deadlock, a serialisation failure or a transaction rolled back.
    if (group == "40") return "O banco de dados desfez a operação; tente de novo";
    if (group == "22") return "O banco de dados recusou um valor";
    if (group == "23") return "O banco de dados recusou a gravação";
    return "O banco de dados recusou a operação";
}

}  // namespace dz
