#include "model/uUsuariosClass.hpp"

#include "model/record_io.hpp"

namespace dz::model {

std::string to_json(const TUsuarios& usuario) { return record_to_json(usuario); }

std::string to_json(const std::vector<TUsuarios>& usuarios) { return records_to_json(usuarios); }

}  // namespace dz::model
