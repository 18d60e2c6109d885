// A kitchen ticket: the tagged lines as the ticket code composes them, then
// the translation into ESC/POS bytes in code page 850, and the whole print
// sequence to a NULL port (driver set-up, translation, no device).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "data/UFuncoes.hpp"
#include "print/job.hpp"
#include "print/pos_printer.hpp"

namespace {

// All three fields are text, the quantity included, because the ticket only pads and joins them.
struct Item {
    const char* qtd;
    const char* nome;
    const char* obs;
};

// Composition: header, one block per item with its add-ons and preferences, footer.
std::vector<std::string> kitchen_ticket(int items) {
    static const Item kItems[] = {
        {"2", "X-BURGUER ESPECIAL DA CASA", "SEM CEBOLA"},
        {"1", "PICANHA NA CHAPA 400G", "AO PONTO"},
        {"3", "REFRIGERANTE COLA LATA 350ML", ""},
        {"1", "AÇAÍ NA TIGELA 300ML", "COM GRANOLA"},
    };
    std::vector<std::string> lines;
    lines.emplace_back("<ce><e><n>PEDIDO COZINHA</n></e></ce>");
    lines.emplace_back("</linha_dupla>");
    lines.emplace_back("<n>MESA: " + dz::data::PreencherAEsquerda("12", 4, U'0') +
                       "</n>   GARÇOM: ANA");
    lines.emplace_back("17/05/2024 12:30:00");
    lines.emplace_back("</linha_simples>");
    for (int i = 0; i < items; ++i) {
        // The four samples repeat in turn, so five items use entries 0, 1, 2, 3 and 0 again.
        const Item& it = kItems[i % 4];
        lines.push_back("<e>" + dz::data::PreencherAEsquerda(it.qtd, 3, U' ') + " " + it.nome +
                        "</e>");
        lines.emplace_back("  + BACON");
        // An empty obs adds no line, so that item takes three lines instead of four. Five items
        // make 19 item lines, and with five header lines and the cut the ticket has 25.
        if (*it.obs != '\0') lines.push_back(std::string("  * ") + it.obs);
        lines.emplace_back("</linha_simples>");
    }
    lines.emplace_back("</corte_total>");
    return lines;
}

void BM_Ticket_Compose(benchmark::State& state) {
    for (auto _ : state) {
        // The ticket is rebuilt on every pass, so both the composition and the joining into one
        // text are timed.
        auto text = dz::print::ticket_text(kitchen_ticket(static_cast<int>(state.range(0))));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Ticket_Compose)->Arg(5)->Arg(50);

void BM_Ticket_EscPos(benchmark::State& state) {
    // The text is composed once before the loop, which leaves only encode_job in the timing.
    const std::string text =
        dz::print::ticket_text(kitchen_ticket(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto job = dz::print::encode_job(dz::print::Family::esc_pos, text);
        bytes = job.size();
        benchmark::DoNotOptimize(job);
    }
    // The rate counts the tagged text read, while job_bytes gives the size of the encoded output,
    // so the two can differ.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["job_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Ticket_EscPos)->Arg(5)->Arg(50);

void BM_Ticket_PrintToNullPort(benchmark::State& state) {
    // The lines are composed ahead of the loop and reused, so each pass times print_ticket from
    // finished lines.
    const auto lines = kitchen_ticket(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        dz::print::print_ticket(1, "NULL", lines);
    }
}
BENCHMARK(BM_Ticket_PrintToNullPort)->Arg(5)->Arg(50);

}  // namespace
