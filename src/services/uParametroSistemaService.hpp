#pragma once
// The back office's general parameters (company data, a few switches, the
// number of restaurant tables), read once by the devices.

#include "model/uParametroSistemaClass.hpp"

namespace dz::services {

class TParametroSistemaService final {
  public:
    TParametroSistemaService() = delete;

    // The first row of sistema; a record of initial values when it is empty.
    static model::TParametroSistema GetParametroSistema();
};

}  // namespace dz::services
