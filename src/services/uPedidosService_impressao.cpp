// The kitchen tickets and the table check of TPedidosService. Each ticket is
// composed from the store and printed inside the operation's transaction, so a
// failed print rolls back and marks nothing; every job goes in the print
// journal (services/print_journal.hpp). Every text read from the store
// goes in through print::literal(), so it prints as text, never as a tag or a
// printer command.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "data/UFuncoes.hpp"
#include "data/UPoolConnection.hpp"
#include "data/regional.hpp"
#include "print/job.hpp"
#include "print/machine_name.hpp"
#include "print/pos_printer.hpp"
#include "services/kitchen_notice.hpp"
#include "services/kitchen_screen.hpp"
#include "services/print_journal.hpp"
#include "services/service_courses.hpp"
#include "services/stations.hpp"
#include "services/uPedidosService.hpp"

namespace dz::services {

namespace {

using data::Params;
using data::ResultSet;
using data::Transaction;

constexpr std::string_view kResultNenhum = R"({"result":"0"})";
constexpr std::string_view kResultImpresso = R"({"result":"1"})";
constexpr std::string_view kResultFalha = R"({"result":"2"})";
constexpr std::string_view kItemInexistente = R"({"mensagem":"erro"})";

constexpr std::string_view kImpressoraCozinha =
    "select xidmodeloimpcozinha,xportaimpcozinha\n"
    "  from sistema";

// The unprinted items stay locked until they are marked, so a second ticket for
// the same table waits here and then, re-reading each locked row's new
// version, skips the items the first one marked. Ordered by id so two readers
// lock in one order.
// A cancelled item the kitchen never saw is never cooked: it stays off the
// table's ticket, and stays unprinted in the store (the kitchen never had it).
constexpr std::string_view kItensNaoImpressos =
    "select id,codgru,codpro,nompro,unipro,qtdpro,nomven,obs,horite\n"
    "  from arqmesasitens\n"
    " where codmesa = :codmesa\n"
    "   and impresso = :impresso\n"
    "   and sitlan is distinct from :cancelado\n"
    " order by id\n"
    "   for update";

constexpr std::string_view kItemDaMesa =
    "select id,codgru,codpro,nompro,unipro,qtdpro,nomven,obs,horite,sitlan,impresso\n"
    "  from arqmesasitens\n"
    " where codmesa = :codmesa\n"
    "   and id = :id";

constexpr std::string_view kHoraAgora = "select to_char(localtimestamp, 'HH24:MI:SS')";

constexpr std::string_view kAdicionaisDoItem =
    "select nompro\n"
    "  from arqmesasadicionais\n"
    " where codmesa = :codmesa\n"
    "   and iditemmesa = :iditem\n"
    "order by nompro";

constexpr std::string_view kPreferenciasDoItem =
    "select descricao\n"
    "  from arqmesaspreferencias\n"
    " where codmesa = :codmesa\n"
    "   and iditemmesa = :iditem\n"
    "order by descricao";

// Only the items the ticket carries: an item added meanwhile stays unprinted.
// The ids go as one int4[] literal made from the integers read above.
constexpr std::string_view kMarcarItens =
    "update arqmesasitens set impresso = :status\n"
    " where codmesa = :codmesa\n"
    "   and impresso = 'N'\n"
    "   and id = any(:ids::int4[])";

constexpr std::string_view kMarcarItem =
    "update arqmesasitens set impresso = :status\n"
    " where codmesa = :codmesa\n"
    "   and id = :id\n"
    "   and impresso = 'N'";

constexpr std::string_view kMesa =
    "select databe,horabe,nomcli\n"
    "  from arqmesas\n"
    " where codmesa = :codmesa";

constexpr std::string_view kItensConferencia =
    "select id,horite,nompro,qtdpro,valbai,valtot,sitlan\n"
    "  from arqmesasitens\n"
    " where codmesa = :codmesa\n"
    "order by horite,idlan";

constexpr std::string_view kImpressoraMaquina =
    "select modelo_imp_cupom_nao_fiscal,porta_imp_cupom_nao_fiscal\n"
    "  from sistemaos\n"
    " where xnommaq = :xnommaq";

struct Impressora {
    int modelo = 0;
    std::string porta;
};

Impressora impressora_cozinha(Transaction& tx) {
    const ResultSet rs = tx.exec(kImpressoraCozinha);
    if (rs.empty()) return {};
    return {rs.as_int(0, 0), rs.as_text(0, 1)};
}

std::size_t caracteres(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    return n;
}

// "#0": whole number, half away from zero, no separators.
std::string quantidade(double qtd) { return data::regional().format_fixed(qtd, 0, false); }

// What a cancellation or change ticket says of the item: the quantity before
// and after it, and the time of the change (the item's own time otherwise).
struct Mudanca {
    double antes = 0;
    double depois = 0;
    std::string hora;
};

// The kitchen ticket lines of one item (row `row` of an item read), with its
// add-ons and preferences read in the same transaction; for a change, its
// quantities before and after in place of the ordered quantity.
void compor_item_cozinha(Transaction& tx, std::int32_t codmesa, const ResultSet& itens, int row,
                         std::vector<std::string>& linhas, const Mudanca* mudanca = nullptr,
                         kitchen_screen::Item* tela = nullptr) {
    const std::int32_t id = itens.as_int(row, "id");
    const Params doItem = Params().set("codmesa", codmesa).set("iditem", id);

    linhas.emplace_back("</linha_dupla>");
    if (mudanca == nullptr) {
        linhas.push_back("<e><n>" + quantidade(itens.as_double(row, "qtdpro")) + " - " +
                         print::literal(itens.as_text(row, "nompro")) + "</N></e>");
    } else {
        linhas.push_back("<e><n>Qtd.: " + quantidade(mudanca->antes) + " -> " +
                         quantidade(mudanca->depois) + "</N></e>");
        linhas.push_back("<e><n>" + print::literal(itens.as_text(row, "nompro")) + "</N></e>");
    }

    const ResultSet adicionais = tx.exec(kAdicionaisDoItem, doItem);
    const ResultSet preferencias = tx.exec(kPreferenciasDoItem, doItem);
    if (tela != nullptr) {
        *tela = {id, itens.as_text(row, "nompro"), itens.as_double(row, "qtdpro"), {},
                 {}, itens.as_text(row, "obs")};
        for (int i = 0; i < adicionais.row_count(); ++i)
            tela->adicionais.push_back(adicionais.as_text(i, 0));
        for (int i = 0; i < preferencias.row_count(); ++i)
            tela->preferencias.push_back(preferencias.as_text(i, 0));
    }
    if (!adicionais.empty()) {
        linhas.emplace_back("<c>Adicional:</c>");
        for (int i = 0; i < adicionais.row_count(); ++i)
            linhas.push_back("  <e>" + print::literal(adicionais.as_text(i, 0)) + "</e>");
    }
    if (!preferencias.empty()) {
        linhas.emplace_back("<c>Preferencia:</c>");
        for (int i = 0; i < preferencias.row_count(); ++i)
            linhas.push_back("  <e>" + print::literal(preferencias.as_text(i, 0)) + "</e>");
    }
    const std::string obs = print::literal(itens.as_text(row, "obs"));
    if (!obs.empty()) {
        linhas.push_back("<c>Obs.: </c><e>" + obs + "</e>");
        linhas.emplace_back();
    }
    linhas.push_back(
        "<c>Garçom: " + print::literal(itens.as_text(row, "nomven")) + "  " +
        print::literal(mudanca == nullptr ? itens.as_text(row, "horite") : mudanca->hora) + "</c>");
}

std::string cabecalho_cozinha(std::int32_t codmesa, std::string_view titulo = "PEDIDO") {
    return "<ce><e><n>" + std::string(titulo) + " MESA " + std::to_string(codmesa) +
           "</N></e></ce>";
}

std::vector<std::int32_t> ids_impressos(const ResultSet& itens) {
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(itens.row_count()));
    for (int row = 0; row < itens.row_count(); ++row) ids.push_back(itens.as_int(row, "id"));
    return ids;
}

// "2023-04-17" (the store's date as text) in the short date format; empty for a null date.
std::string data_curta(std::string_view iso) {
    int ano = 0;
    unsigned mes = 0;
    unsigned dia = 0;
    const char* p = iso.data();
    const char* fim = iso.data() + iso.size();
    auto r = std::from_chars(p, fim, ano);
    if (r.ec != std::errc{} || r.ptr == fim || *r.ptr != '-') return std::string(iso);
    r = std::from_chars(r.ptr + 1, fim, mes);
    if (r.ec != std::errc{} || r.ptr == fim || *r.ptr != '-') return std::string(iso);
    r = std::from_chars(r.ptr + 1, fim, dia);
    if (r.ec != std::errc{} || r.ptr != fim) return std::string(iso);
    return data::regional().format_short_date(ano, mes, dia);
}

// One item line of the table check: every field followed by a blank, then the
// cancellation mark.
std::string linha_conferencia(const ResultSet& itens, int row) {
    const auto& regional = data::regional();
    std::string nome(utf8_prefix(print::literal(itens.as_text(row, "nompro")), 18));
    nome.append(18 - caracteres(nome), '.');

    std::string linha(utf8_prefix(print::literal(itens.as_text(row, "horite")), 5));
    linha += ' ';
    linha += nome;
    linha += ' ';
    linha += data::PreencherAEsquerda(
        regional.format_fixed(itens.as_double(row, "qtdpro"), 2, false), 5, U' ');
    linha += ' ';
    linha += data::PreencherAEsquerda(
        regional.format_fixed(itens.as_double(row, "valbai"), 2, true), 8, U' ');
    linha += ' ';
    linha += data::PreencherAEsquerda(
        regional.format_fixed(itens.as_double(row, "valtot"), 2, true), 8, U' ');
    linha += ' ';
    if (itens.as_text(row, "sitlan") == "C") linha += "*ITEM CANCELADO*  ";
    return linha;
}

// {"mensagem":"ERRO - Modelo:<n> Porta: <port> <message>"}, a valid JSON
// object whatever the port and the message hold.
std::string falha_conferencia(const Impressora& impressora, std::string_view mensagem) {
    std::string texto = "ERRO - Modelo:" + std::to_string(impressora.modelo) +
                        " Porta: " + impressora.porta + " " + std::string(mensagem);
    std::string out = R"({"mensagem":)";
    json::append_object_string(out, texto);
    out += '}';
    return out;
}

// A ticket for the kitchen: its header, then (for a station) the station's
// name, then the items' lines.
std::vector<std::string> ticket_cozinha(std::int32_t codmesa, std::string_view titulo,
                                        const stations::Station* estacao) {
    std::vector<std::string> linhas{cabecalho_cozinha(codmesa, titulo)};
    if (estacao != nullptr) linhas.push_back("<ce>" + print::literal(estacao->name) + "</ce>");
    return linhas;
}

// Where a station's ticket goes when it has no printer of its own (or its
// printer failed and it has a fallback): its fallback station's printer;
// without one, sistema's kitchen printer.
Impressora reserva_de(const stations::Layout& layout, const stations::Station& estacao,
                      const Impressora& cozinha) {
    if (const stations::Station* r = layout.find(estacao.fallback);
        r != nullptr && !r->port.empty())
        return {r->model, r->port};
    return cozinha;
}

// The ticket with the fallback's line under its header and the station's name.
std::vector<std::string> em_reserva(std::vector<std::string> linhas,
                                    const stations::Station& estacao) {
    linhas.insert(linhas.begin() + 2, stations::fallback_line(estacao.name));
    return linhas;
}

// Prints a ticket of a station (null: sistema's kitchen printer) on its
// printer; when that printer fails (off, out of paper, cut mid-send), on its
// fallback's, under the line that says so; a station without a printer on
// its fallback's or else sistema's, under that line too. Raises the failure
// when no printer took it.
void imprimir_na_estacao(std::string_view kind, std::int32_t codmesa, std::vector<std::int32_t> ids,
                         std::vector<std::string> linhas, const stations::Layout& layout,
                         const stations::Station* estacao, const Impressora& cozinha) {
    if (estacao == nullptr) {
        journal::print_now(
            {kind, codmesa, std::move(ids), cozinha.modelo, cozinha.porta, std::move(linhas)});
        return;
    }
    if (!estacao->port.empty()) {
        try {
            journal::print_now({kind, codmesa, ids, estacao->model, estacao->port, linhas});
            return;
        } catch (const std::exception& e) {
            // Without a fallback the ticket fails, and its items wait for the retry.
            const stations::Station* r = layout.find(estacao->fallback);
            if (r == nullptr || r->port.empty()) throw;
            log_error(failure_line(e) + " (the " + std::string(kind) + " ticket of table " +
                      std::to_string(codmesa) + " for station \"" + estacao->name +
                      "\" goes to its fallback \"" + r->name + "\")");
        }
    }
    const Impressora reserva = reserva_de(layout, *estacao, cozinha);
    journal::print_now({kind, codmesa, std::move(ids), reserva.modelo, reserva.porta,
                        em_reserva(std::move(linhas), *estacao)});
}

}  // namespace

namespace detail {

void avisar_cozinha(Transaction& tx, std::int32_t codmesa, std::int32_t id, Aviso aviso,
                    std::optional<double> antes, print_queue::Held& held) {
    const ResultSet item = tx.exec(kItemDaMesa, Params().set("codmesa", codmesa).set("id", id));
    if (item.empty() || item.as_text(0, "impresso") != "S") return;
    const bool cancelado = aviso == Aviso::cancelado;
    if (!cancelado && item.as_text(0, "sitlan") == "C") return;
    const double agora = item.as_double(0, "qtdpro");
    const Mudanca mudanca{antes.value_or(agora), cancelado ? 0 : agora,
                          tx.exec(kHoraAgora).as_text(0, 0)};
    // The change follows the item to its station's printer (its fallback's
    // when it has none; the print queue retries a printer that fails).
    const stations::Layout layout = stations::current();
    const stations::Station* estacao = layout.of_group(item.as_text(0, "codgru"));
    std::vector<std::string> linhas =
        ticket_cozinha(codmesa, cancelado ? "CANCELADO" : "ALTERADO", estacao);
    kitchen_screen::Item tela;
    compor_item_cozinha(tx, codmesa, item, 0, linhas, &mudanca, &tela);
    linhas.emplace_back("</corte_total>");
    Impressora impressora = impressora_cozinha(tx);
    if (estacao != nullptr && !estacao->port.empty()) {
        impressora = {estacao->model, estacao->port};
    } else if (estacao != nullptr) {
        impressora = reserva_de(layout, *estacao, impressora);
        linhas = em_reserva(std::move(linhas), *estacao);
    }
    if (estacao != nullptr && estacao->screen) {
        // The screen's ticket shows the item as it is now, once the change committed.
        held.after_commit([codmesa, tela, cancelado, antes = mudanca.antes]() noexcept {
            kitchen_screen::flag(codmesa, tela, cancelado ? "cancelado" : "alterado", antes);
        });
    }
    held.hold(tx, {cancelado ? journal::kCancelado : journal::kAlterado,
                   codmesa,
                   {id},
                   impressora.modelo,
                   impressora.porta,
                   std::move(linhas)});
}

}  // namespace detail

std::string TPedidosService::ImprimirPedidoCozinha(std::int32_t pCodMesa) {
    // Read before the table is locked: the local database is not the store.
    const stations::Layout layout = stations::current();
    const std::set<std::string> telas = kitchen_screen::live(layout);
    // The screens' tickets, recorded once the store committed the items marked;
    // those of a screen alone go on paper after all when they cannot be.
    std::vector<kitchen_screen::Ticket> na_tela;
    struct SoNaTela {
        std::vector<std::int32_t> ids;
        std::vector<std::string> linhas;
        const stations::Station* estacao;
    };
    std::vector<SoNaTela> so_na_tela;
    Impressora cozinha;
    const auto statements = [&](Transaction& tx) -> std::string {
        na_tela.clear();
        so_na_tela.clear();
        const Impressora impressora = impressora_cozinha(tx);
        cozinha = impressora;
        // Same order as the table-order writers (service_courses.hpp).
        detail::travar_mesa(tx, pCodMesa);
        const ResultSet itens =
            tx.exec(kItensNaoImpressos,
                    Params().set("codmesa", pCodMesa).set("impresso", "N").set("cancelado", "C"));
        if (itens.empty()) return std::string(kResultNenhum);

        // One ticket per station, in the order the items' stations first come.
        struct Grupo {
            const stations::Station* estacao;
            std::vector<int> rows;
        };
        std::vector<Grupo> grupos;
        for (int row = 0; row < itens.row_count(); ++row) {
            const stations::Station* estacao = layout.of_group(itens.as_text(row, "codgru"));
            auto it = std::find_if(grupos.begin(), grupos.end(),
                                   [&](const Grupo& g) { return g.estacao == estacao; });
            if (it == grupos.end()) it = grupos.insert(grupos.end(), Grupo{estacao, {}});
            it->rows.push_back(row);
        }
        if (grupos.size() > 1 || grupos.front().estacao != nullptr) {
            // Each station's items are marked once its ticket printed; a
            // station that failed keeps its items for the waiter's retry.
            std::vector<std::int32_t> impressos;
            bool todos = true;
            for (const Grupo& g : grupos) {
                std::vector<std::string> linhas = ticket_cozinha(pCodMesa, "PEDIDO", g.estacao);
                std::vector<std::int32_t> ids;
                const bool com_tela = g.estacao != nullptr && g.estacao->screen;
                kitchen_screen::Ticket tela{com_tela ? g.estacao->name : std::string(),
                                            pCodMesa,
                                            itens.as_text(g.rows.front(), "nomven"),
                                            {}};
                for (const int row : g.rows) {
                    compor_item_cozinha(tx, pCodMesa, itens, row, linhas, nullptr,
                                        com_tela ? &tela.items.emplace_back() : nullptr);
                    ids.push_back(itens.as_int(row, "id"));
                }
                linhas.emplace_back("</corte_total>");
                // A screen alone, read lately, is the station's ticket; one not
                // seen for the time-out sends it to paper, and a dead screen
                // shows nothing of it.
                const bool so_tela = com_tela && g.estacao->port.empty();
                const bool tela_viva = com_tela && telas.contains(g.estacao->name);
                try {
                    if (so_tela && tela_viva)
                        so_na_tela.push_back({ids, std::move(linhas), g.estacao});
                    else
                        imprimir_na_estacao(journal::kCozinha, pCodMesa, ids, std::move(linhas),
                                            layout, g.estacao, impressora);
                    impressos.insert(impressos.end(), ids.begin(), ids.end());
                    if (com_tela && (tela_viva || !so_tela)) na_tela.push_back(std::move(tela));
                } catch (const std::exception& e) {
                    todos = false;
                    log_error(failure_line(e) + " (the kitchen ticket of table " +
                              std::to_string(pCodMesa) + " for " +
                              (g.estacao ? "station \"" + g.estacao->name + "\""
                                         : std::string("the kitchen printer")) +
                              " was not printed; its items stay unprinted)");
                }
            }
            if (!impressos.empty()) {
                tx.exec(kMarcarItens,
                        Params()
                            .set("status", "S")
                            .set("codmesa", pCodMesa)
                            .set_untyped("ids", integer_array_text<std::int32_t>(impressos)));
            }
            return std::string(todos ? kResultImpresso : kResultFalha);
        }

        std::vector<std::string> linhas{cabecalho_cozinha(pCodMesa)};
        std::string ids = "{";
        for (int row = 0; row < itens.row_count(); ++row) {
            compor_item_cozinha(tx, pCodMesa, itens, row, linhas);
            if (row > 0) ids += ',';
            ids += std::to_string(itens.as_int(row, "id"));
        }
        ids += '}';
        linhas.emplace_back("</corte_total>");

        journal::print_now({journal::kCozinha, pCodMesa, ids_impressos(itens), impressora.modelo,
                            impressora.porta, std::move(linhas)});
        tx.exec(kMarcarItens,
                Params().set("status", "S").set("codmesa", pCodMesa).set_untyped("ids", ids));
        return std::string(kResultImpresso);
    };
    return detail::run_write_then(kResultFalha, statements, [&](bool committed) noexcept {
        if (!committed || kitchen_screen::record(na_tela)) return;
        for (SoNaTela& t : so_na_tela) {
            try {
                imprimir_na_estacao(journal::kCozinha, pCodMesa, t.ids, std::move(t.linhas), layout,
                                    t.estacao, cozinha);
            } catch (const std::exception& e) {
                log_error(failure_line(e) + " (the kitchen ticket of table " +
                          std::to_string(pCodMesa) + " for station \"" + t.estacao->name +
                          "\" is on no screen and on no paper: its items are marked printed)");
            }
        }
    });
}

std::string TPedidosService::ImprimirItemCozinha(std::int32_t pCodMesa, std::int32_t pIdItem,
                                                 const Approval& approval) {
    // Read before the store's transaction, as for the table's send.
    const stations::Layout layout = stations::current();
    const std::set<std::string> telas = kitchen_screen::live(layout);
    // The ticket on its station's screen, recorded once the store committed;
    // for a screen alone, the paper it goes on when it cannot be.
    std::vector<kitchen_screen::Ticket> na_tela;
    std::optional<std::vector<std::string>> so_na_tela;
    const stations::Station* estacao = nullptr;
    Impressora cozinha;
    const auto statements = [&](Transaction& tx) -> std::string {
        na_tela.clear();
        so_na_tela.reset();
        const ResultSet item =
            tx.exec(kItemDaMesa, Params().set("codmesa", pCodMesa).set("id", pIdItem));
        if (item.empty()) return std::string(kItemInexistente);

        // A cancelled item reaches the kitchen as its cancellation, never as an order.
        const bool cancelado = item.as_text(0, "sitlan") == "C";
        // An order printed again may be made twice.
        if (!cancelado && approval.asked() && item.as_text(0, "impresso") == "S" &&
            !approval.allows_costly_act())
            return std::string(detail::kErro);
        estacao = layout.of_group(item.as_text(0, "codgru"));
        std::vector<std::string> linhas =
            ticket_cozinha(pCodMesa, cancelado ? "CANCELADO" : "PEDIDO", estacao);
        // An order shows on its station's screen as the table's send shows it
        // (a cancellation is flagged there when the waiter cancels).
        const bool com_tela = !cancelado && estacao != nullptr && estacao->screen;
        kitchen_screen::Ticket tela{
            com_tela ? estacao->name : std::string(), pCodMesa, item.as_text(0, "nomven"), {}};
        if (cancelado) {
            const Mudanca mudanca{item.as_double(0, "qtdpro"), 0,
                                  tx.exec(kHoraAgora).as_text(0, 0)};
            compor_item_cozinha(tx, pCodMesa, item, 0, linhas, &mudanca);
        } else {
            compor_item_cozinha(tx, pCodMesa, item, 0, linhas, nullptr,
                                com_tela ? &tela.items.emplace_back() : nullptr);
        }
        linhas.emplace_back("</corte_total>");

        cozinha = impressora_cozinha(tx);
        const bool so_tela = com_tela && estacao->port.empty();
        const bool tela_viva = com_tela && telas.contains(estacao->name);
        if (so_tela && tela_viva) {
            so_na_tela = std::move(linhas);
        } else {
            imprimir_na_estacao(cancelado ? journal::kCancelado : journal::kItem, pCodMesa,
                                {pIdItem}, std::move(linhas), layout, estacao, cozinha);
        }
        if (com_tela && (tela_viva || !so_tela)) na_tela.push_back(std::move(tela));
        // An item already marked prints again and stays marked; no other item changes.
        tx.exec(kMarcarItem,
                Params().set("status", "S").set("codmesa", pCodMesa).set("id", pIdItem));
        detail::anunciar_mesa(pCodMesa);
        return std::string(detail::kSucesso);
    };
    return detail::run_write_then(detail::kErro, statements, [&](bool committed) noexcept {
        if (!committed || kitchen_screen::record(na_tela) || !so_na_tela) return;
        try {
            imprimir_na_estacao(journal::kItem, pCodMesa, {pIdItem}, std::move(*so_na_tela), layout,
                                estacao, cozinha);
        } catch (const std::exception& e) {
            log_error(failure_line(e) + " (item " + std::to_string(pIdItem) + " of table " +
                      std::to_string(pCodMesa) + " for station \"" + estacao->name +
                      "\" is on no screen and on no paper: it is marked printed)");
        }
    });
}

std::string TPedidosService::ImprimirConferenciaMesa(std::int32_t pCodMesa) {
    // The failure answer names the printer, so the printer outlives the statements.
    Impressora impressora;
    const auto statements = [&](Transaction& tx) -> std::string {
        const Params daMesa = Params().set("codmesa", pCodMesa);
        const ResultSet mesa = tx.exec(kMesa, daMesa);
        if (mesa.empty()) return std::string(detail::kErro);

        const auto& regional = data::regional();
        std::vector<std::string> linhas{
            "<ce><n>CONFERENCIA DA MESA Nº. " + std::to_string(pCodMesa) + "</N></ce>",
            "</linha_simples>",
            "DATA ABERTURA: " +
                (mesa.is_null(0, 0) ? std::string()
                                    : print::literal(data_curta(mesa.as_text(0, 0)))) +
                " HORA: " + print::literal(mesa.as_text(0, "horabe")),
            "</linha_simples>",
            "[HORA][------ITEM------][QTD.] [P.UNIT] [P.TOT.]",
            "</linha_simples>",
        };

        const ResultSet itens = tx.exec(kItensConferencia, daMesa);
        double total = 0;
        for (int row = 0; row < itens.row_count(); ++row) {
            linhas.push_back(linha_conferencia(itens, row));
            if (itens.as_text(row, "sitlan") != "C") total += itens.as_double(row, "valtot");
        }
        linhas.emplace_back();
        linhas.emplace_back("                                        --------");
        linhas.push_back("Total..................................: " +
                         regional.format_fixed(total, 2, true));
        linhas.emplace_back();
        linhas.emplace_back("</corte_total>");

        const ResultSet os =
            tx.exec(kImpressoraMaquina, Params().set("xnommaq", print::NomeMaquina()));
        if (!os.empty()) impressora = {os.as_int(0, 0), os.as_text(0, 1)};

        journal::print_now({journal::kConferencia, pCodMesa, ids_impressos(itens),
                            impressora.modelo, impressora.porta, std::move(linhas)});
        return std::string(detail::kSucesso);
    };
    return detail::run_write_or(statements, [&](const std::exception& e) {
        // A printer's text is the waiter's to read; a store's stays in the log.
        return falha_conferencia(
            impressora, answerable_message(e, failure_line(e) + " (ImprimirConferenciaMesa " +
                                                  std::to_string(pCodMesa) + ")"));
    });
}

}  // namespace dz::services
