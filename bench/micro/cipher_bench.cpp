// The text cipher both ways, on a product-name search text and on a settings value.
#include <benchmark/benchmark.h>

#include <string>

#include "data/UFuncoes.hpp"

namespace {

constexpr const char* kKey =
    "UJZDE8GXD6NCF10EPF91DHODZDOC9IS0J8HT9LGMXG9EDN581U33XTPLPFT "
    "75V2SEH60KVJ50CE9UVW53EFR4EDT2SYWB";

void BM_Cifrar(benchmark::State& state) {
    // The key goes in before the first CifrarTexto call and outside the loop, so its set-up is not
    // timed.
    dz::data::install_cipher_key(kKey);
    const std::string text(static_cast<std::size_t>(state.range(0)), 'A');
    for (auto _ : state) {
        auto out = dz::data::CifrarTexto("C", text);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Cifrar)->Arg(8)->Arg(64);

void BM_Decifrar(benchmark::State& state) {
    dz::data::install_cipher_key(kKey);
    // The input is enciphered once, under the key just installed, so the loop times mode "D"
    // alone. At two hex digits for the starting byte and two per character, 8 letters give 18
    // digits and 64 give 130.
    const std::string cipher =
        dz::data::CifrarTexto("C", std::string(static_cast<std::size_t>(state.range(0)), 'A'));
    for (auto _ : state) {
        auto out = dz::data::CifrarTexto("D", cipher);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Decifrar)->Arg(8)->Arg(64);

void BM_ZerosAEsquerda(benchmark::State& state) {
    for (auto _ : state) {
        auto out = dz::data::ZerosAEsquerda("12", 6, ',');
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ZerosAEsquerda);

}  // namespace
