// Route matching on the API's own route table: an early row, a late row with
// three placeholders, and a path that matches nothing (every row is tried).
#include <benchmark/benchmark.h>

#include "api/uDazavudController.hpp"
#include "web/Router.hpp"

namespace {

const dz::web::Router& api_router() {
    static const dz::web::Router router({dz::api::TControllerDazavud::controller()});
    return router;
}

void match(benchmark::State& state, const char* method, const char* path) {
    const auto& router = api_router();
    for (auto _ : state) {
        auto m = router.match(method, path);
        benchmark::DoNotOptimize(m);
    }
    state.counters["routes"] = static_cast<double>(router.routes().size());
}

void BM_Route_Index(benchmark::State& s) { match(s, "GET", "/api"); }
void BM_Route_ItensMesa(benchmark::State& s) { match(s, "GET", "/api/pedido/itensmesa/12"); }
void BM_Route_ListarProdutos(benchmark::State& s) {
    match(s, "GET", "/api/produtos/listarprodutos/0A1B2C3D/0002/000010");
}
void BM_Route_AddItem(benchmark::State& s) { match(s, "POST", "/api/pedido/additem"); }
void BM_Route_NoMatch(benchmark::State& s) { match(s, "GET", "/api/nada/que/exista/aqui"); }
BENCHMARK(BM_Route_Index);
BENCHMARK(BM_Route_ItensMesa);
BENCHMARK(BM_Route_ListarProdutos);
BENCHMARK(BM_Route_AddItem);
BENCHMARK(BM_Route_NoMatch);

}  // namespace
