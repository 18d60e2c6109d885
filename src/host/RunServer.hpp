#pragma once
// The server run loop and the operator console: start, stop, quit/exit, version.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "web/HttpServer.hpp"

namespace dz::host {

class TWebDazavud;

inline constexpr const char* kFrameworkVersion = "3.2.3-radium-beta";

// The command run after every console command (start-up sets "exit" when it
// found no settings file); empty in normal operation.
void set_forced_command(std::string command);

// Creates the HTTP server on the port and runs the console on standard input
// and output until "quit"/"exit", SIGINT or SIGTERM. An error of the server
// (it cannot listen) leaves as dz::Error of kind "ESocketError".
void RunServer(std::uint16_t port, int argc, char** argv);
void RunServer(std::uint16_t port, int argc, char** argv, std::istream& in, std::ostream& out);

// The same loop over a given web module and server options (tests).
void RunServer(TWebDazavud& web, const web::ServerOptions& options, int argc, char** argv,
               std::istream& in, std::ostream& out);

}  // namespace dz::host
