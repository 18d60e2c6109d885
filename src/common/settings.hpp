#pragma once
// The five process-wide settings of the settings file. Written only during
// start-up, before the HTTP server exists; read-only afterwards.

#include <string>

namespace dz {

struct Settings {
    std::string HostServer;        // back-office database host (or Unix-socket folder)
    std::string DataBaseServer;    // back-office database name
    std::string HostDBTirvel;      // local database host
    std::string DataBaseDBTirvel;  // local database name
    std::string PortServer;        // HTTP port, decimal digits; empty means 8080
};

inline Settings& settings() {
    static Settings instance;
    return instance;
}

}  // namespace dz
