/*
 * Turns the system parameters into JSON through record_to_json's walk over visit_fields.
 */
#include "model/uParametroSistemaClass.hpp"

#include "model/record_io.hpp"

namespace dz::model {

std::string to_json(const TParametroSistema& parametros) { return record_to_json(parametros); }

}  // namespace dz::model
