// Helper for bench/run: enciphers texts with the server's cipher and the key in
// DAZAVUD_CIPHER_KEY, one argument per output line, so the load scripts can ask
// for product names the way the devices do.
//
//   bench_tool encipher TEXT...
#include <cstring>
#include <exception>
#include <iostream>

#include "data/UFuncoes.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "encipher") != 0) {
        std::cerr << "usage: bench_tool encipher TEXT...\n";
        return 2;
    }
    try {
        dz::data::install_cipher_key_from_environment();
        for (int i = 2; i < argc; ++i) std::cout << dz::data::CifrarTexto("C", argv[i]) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "bench_tool: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
