// Request body to record: the add-item body a device posts.
#include <benchmark/benchmark.h>

#include <string>

#include "model/body_binding.hpp"

namespace {

// The adjacent raw literals join into one JSON object with no line breaks between them. A raw
// literal ends at the first closing parenthesis followed by a quote, so no value here may contain
// that pair.
const std::string kItemBody =
    R"({"idlan":0,"codmesa":12,"codgru":"0002","codpro":"000010","codfis":"","nompro":"X-BURGUER ESPECIAL DA CASA",)"
    R"("qtdpro":2,"numfab":"XB01","valbai":28.9,"valtot":57.8,"sitlan":"V","numcoo":"","numcer":"","codecf":"",)"
    R"("codven":"5","horite":"","historicotransf":"","codmesatransf":0,"unipro":"UN",)"
    R"("databe":"2024-05-17T12:30:00.000Z","hash":"","nivel":"","preven":24.9,"pnivel2":0,"pnivel3":0,)"
    R"("pnivel4":0,"nomven":"ANA","id":1234,"obs":"SEM CEBOLA, PÃO SEM GERGELIM","impresso":"N"})";

void BM_BindBody_TMesasItens(benchmark::State& state) {
    for (auto _ : state) {
        // Binding runs from the raw text on every pass, so the time includes building the record
        // and destroying it at the end of the loop body.
        auto item = dz::model::bind_body<dz::model::TMesasItens>("application/json; charset=utf-8",
                                                                 kItemBody);
        benchmark::DoNotOptimize(item);
    }
    // Bytes are counted, not characters: the Ã in the obs value takes two in UTF-8.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItemBody.size()));
}
BENCHMARK(BM_BindBody_TMesasItens);

const std::string kAddOnBody =
    R"({"id":77,"iditemmesa":1234,"idest":0,"nompro":"BACON","idadicionalitem":1,"codmesa":12,"valor":4})";

void BM_BindBody_TAdicionais(benchmark::State& state) {
    for (auto _ : state) {
        // No byte rate is set for this short body, so its figure is time per bind.
        auto addon = dz::model::bind_body<dz::model::TAdicionais>("application/json", kAddOnBody);
        benchmark::DoNotOptimize(addon);
    }
}
BENCHMARK(BM_BindBody_TAdicionais);

}  // namespace
