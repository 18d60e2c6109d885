#pragma once
// The part of /metrics beyond HTTP (web/Pipeline.cpp writes that): the store,
// printing, sessions and the process.

#include <string>

#include "web/Sessions.hpp"

namespace dz::host {

void write_metrics_page(std::string& out, const web::SessionTable& sessions);

}  // namespace dz::host
