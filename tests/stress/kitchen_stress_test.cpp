// The kitchen's cancellations and changes under load: two instances on one
// store and one local database, waiters changing, stripping of their add-on
// and cancelling printed items on a few tables, while the kitchen printer goes
// off and on and one instance is killed with SIGKILL and started again.
// Afterwards every write a waiter was answered SUCESSO for, or whose effect is
// in the store, is on paper once (once more only under REIMPRESSÃO), and none
// that rolled back is.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "stress/load.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

constexpr int kMesas = 4;
constexpr int kItensPorMesa = 40;
constexpr int kItens = kMesas * kItensPorMesa;
constexpr int kGarcons = 8;
constexpr int kPrimeiraMesa = 21;

int mesa_of(int id) { return kPrimeiraMesa + (id - 1) / kItensPorMesa; }
std::string nome_of(int id) {
    char nome[16];
    std::snprintf(nome, sizeof nome, "PRATO-%03d", id);
    return nome;
}

// Each printed item goes through these writes in turn; the ticket of each
// says its quantities. The add-on's removal leaves the quantity as it was.
struct Passo {
    int antes, depois;
};
constexpr std::array<Passo, 4> kPassos = {{{2, 3}, {3, 4}, {4, 4}, {4, 0}}};

std::string escrita(int id, std::size_t passo, std::string& method, std::string& body) {
    const std::string mesa = std::to_string(mesa_of(id));
    body.clear();
    method = "GET";
    switch (passo) {
        case 0:
        case 1: {
            const int qtd = kPassos[passo].depois;
            method = "POST";
            body = R"({"idlan":)" + std::to_string(id) + R"(,"codmesa":)" + mesa + R"(,"qtdpro":)" +
                   std::to_string(qtd) + R"(,"valtot":)" + std::to_string(qtd * 10) +
                   R"(,"obs":""})";
            return "/api/pedido/editaritem";
        }
        case 2:
            return "/api/pedido/excluiradicionalitemmesa/" + std::to_string(id) + "/" +
                   std::to_string(1000 + id) + "/2/" + mesa;
        default:
            return "/api/pedido/excluiritem/" + mesa + "/" + std::to_string(id);
    }
}

// What one waiter saw of one item: the writes answered SUCESSO, and whether
// the next was sent and its outcome is unknown (no answer, or an error: the
// item is left alone from then on).
struct Visto {
    std::size_t sucessos = 0;
    bool incerto = false;
};

class KitchenStress : public ::testing::Test {
  protected:
    void SetUp() override {
        PgCluster& pg = PgCluster::instance();
        db_ = pg.fresh_database();
        local_ = pg.blank_database();
        std::string sql =
            "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
            printer_.port_text() + "');";
        for (int mesa = kPrimeiraMesa; mesa < kPrimeiraMesa + kMesas; ++mesa) {
            sql += "insert into arqmesas (codmesa, databe, horabe, sitmesa, vrtotal) values (" +
                   std::to_string(mesa) + ", '2024-03-05', '19:00:00', 'O', " +
                   std::to_string(kItensPorMesa * 22) + ");";
        }
        for (int id = 1; id <= kItens; ++id) {
            const std::string i = std::to_string(id);
            const std::string mesa = std::to_string(mesa_of(id));
            sql +=
                "insert into arqmesasitens (id, idlan, codmesa, nompro, qtdpro, valbai, valtot,"
                " sitlan, nomven, horite, impresso, obs) values (" +
                i + ", " + i + ", " + mesa + ", '" + nome_of(id) +
                "', 2, 10, 20, 'V', 'ANA', '19:05:00', 'S', '');"
                "insert into arqmesasadicionais (id, codmesa, iditemmesa, idadicionalitem,"
                " nompro, valor) values (" +
                std::to_string(1000 + id) + ", " + mesa + ", " + i + ", 3, 'BORDA', 2);";
        }
        pg.exec(db_, "delete from sistema;" + sql);
        for (auto& instance : instances_) ASSERT_TRUE(start(instance)) << transcripts();
    }

    struct Instance {
        std::uint16_t port = free_port();
        std::unique_ptr<ServerProcess> process;
    };
    bool start(Instance& instance) {
        instance.process = std::make_unique<ServerProcess>();
        IniValues values = cluster_settings(db_, instance.port);
        values.database_dbtirvel = local_;
        return instance.process->start_listening(values, instance.port);
    }
    std::string transcripts() const {
        std::string all;
        for (const auto& instance : instances_) {
            if (instance.process) all += instance.process->transcript();
        }
        return all;
    }
    std::string journal(std::string_view sql) {
        return PgCluster::instance().value(local_, sql, "postgres");
    }

    // A waiter: the items of its own, each write of every item in turn, on
    // the two instances alternately (the other when one refuses).
    void garcom(int n, std::vector<Visto>& vistos, Tally& tally) {
        std::array<Device, 2> devices = {Device(instances_[0].port), Device(instances_[1].port)};
        std::size_t next = n;
        for (std::size_t passo = 0; passo < kPassos.size(); ++passo) {
            for (int id = n + 1; id <= kItens; id += kGarcons) {
                Visto& visto = vistos[id];
                if (visto.incerto || visto.sucessos != passo) continue;
                std::string method, body;
                const std::string path = escrita(id, passo, method, body);
                for (int tries = 0; tries < 40; ++tries) {
                    const std::size_t sent = tally.requests;
                    const auto answer = devices[next++ % 2].call(method, path, body, tally);
                    if (answer && answer->body == R"({"mensagem":"SUCESSO"})") {
                        ++visto.sucessos;
                        ++tally.successes;
                        break;
                    }
                    if (tally.requests != sent) {  // it reached a server: its outcome is unknown
                        ++tally.failures;
                        visto.incerto = true;
                        break;
                    }
                }
                std::this_thread::sleep_for(120ms);
            }
        }
    }

    std::string db_;
    std::string local_;
    PrinterCapture printer_{PrinterAnswers::online()};
    std::array<Instance, 2> instances_;
};

TEST_F(KitchenStress, EveryCommittedChangeIsOnPaperOnce) {
    std::vector<Visto> vistos(kItens + 1);
    std::array<Tally, kGarcons> tallies;
    std::vector<std::thread> garcons;
    garcons.reserve(kGarcons);
    const auto t0 = Clock::now();
    for (int n = 0; n < kGarcons; ++n) {
        garcons.emplace_back([&, n] { garcom(n, vistos, tallies[n]); });
    }
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads) {
                if (t.joinable()) t.join();
            }
        }
    } join_all{garcons};

    // The printer off three times, and instance b killed and started again
    // while the instances print the backlog of the printer's first time off.
    const auto at = [&](Ms when) { std::this_thread::sleep_until(t0 + when); };
    long long killed_at = 0;
    at(1500ms);
    printer_.become(PrinterCapture::Mode::refuse);
    at(3500ms);
    printer_.become(PrinterCapture::Mode::capture, PrinterAnswers::online());
    at(3600ms);
    instances_[1].process->kill_now();
    killed_at = ms(Clock::now() - t0);
    at(4100ms);
    ASSERT_TRUE(start(instances_[1])) << transcripts();
    at(6500ms);
    printer_.become(PrinterCapture::Mode::refuse);
    at(8000ms);
    printer_.become(PrinterCapture::Mode::capture, PrinterAnswers::online());
    at(9000ms);
    printer_.become(PrinterCapture::Mode::refuse);
    at(10500ms);
    printer_.become(PrinterCapture::Mode::capture, PrinterAnswers::online());
    for (auto& t : garcons) t.join();
    Tally tally;
    for (const Tally& t : tallies) tally.merge(t);
    const long long load_ms = ms(Clock::now() - t0);

    // Every job settled and printed (or dropped), within a bound.
    const auto deadline = Clock::now() + 90s;
    while (journal("select count(*) from dazavud.print_job"
                   " where state in ('pending', 'queued', 'printing')") != "0") {
        ASSERT_LT(Clock::now(), deadline) << journal(
            "select string_agg(id || ' ' || state || ' ' || coalesce(outcome, ''), ', ')"
            " from dazavud.print_job where state <> 'done'");
        std::this_thread::sleep_for(200ms);
    }
    const long long drained_ms = ms(Clock::now() - t0);
    // Jobs that waited out a printer that was off (the queue retries the first in line).
    const std::string waited = journal(
        "select count(*) from dazavud.print_job where printed_at > created_at + interval '1 s'");

    // The tickets by item and quantities, plain and under REIMPRESSÃO.
    const std::regex cabecalho(R"((CANCELADO|ALTERADO) MESA (\d+))");
    const std::regex nome(R"(PRATO-(\d{3}))");
    const std::regex qtd(R"(Qtd\.: (\d+) -> (\d+))");
    std::map<std::tuple<int, int, int>, std::array<int, 2>> papel;  // [plain, reprint]
    std::size_t tickets = 0, reprints = 0, partial = 0;
    while (const auto job = printer_.next_job(2s)) {
        std::smatch c, n, q;
        if (!std::regex_search(job->ticket, c, cabecalho) ||
            !std::regex_search(job->ticket, n, nome) || !std::regex_search(job->ticket, q, qtd)) {
            ++partial;  // cut off as the printer went off or the instance died
            continue;
        }
        const int id = std::stoi(n[1]);
        const int antes = std::stoi(q[1]);
        const int depois = std::stoi(q[2]);
        EXPECT_EQ(std::stoi(c[2]), mesa_of(id)) << job->ticket;
        EXPECT_EQ(c[1] == "CANCELADO", depois == 0) << job->ticket;
        const bool reprint = job->ticket.find("REIMPRESS") != std::string::npos;
        ++papel[{id, antes, depois}][reprint ? 1 : 0];
        ++tickets;
        reprints += reprint;
    }

    // What the store holds says how far each item went.
    std::vector<std::size_t> feitos(kItens + 1);
    for (const auto& row : PgCluster::instance().rows(
             db_,
             "select i.id, i.sitlan, i.qtdpro::int, exists (select 1 from arqmesasadicionais a"
             " where a.iditemmesa = i.id) from arqmesasitens i")) {
        const int id = std::stoi(*row[0]);
        const int qtdpro = std::stoi(*row[2]);
        feitos[id] = *row[1] == "C"   ? 4
                     : *row[3] == "f" ? 3
                     : qtdpro == 4    ? 2
                     : qtdpro == 3    ? 1
                                      : 0;
    }
    std::size_t writes = 0, rolled_back = 0;
    for (int id = 1; id <= kItens; ++id) {
        const Visto& visto = vistos[id];
        const std::size_t feito = feitos[id];
        EXPECT_TRUE(feito == visto.sucessos || (visto.incerto && feito == visto.sucessos + 1))
            << nome_of(id) << ": " << feito << " in the store, " << visto.sucessos << " answered";
        writes += feito;
        rolled_back += visto.incerto && feito == visto.sucessos;
        for (std::size_t passo = 0; passo < kPassos.size(); ++passo) {
            const auto it = papel.find({id, kPassos[passo].antes, kPassos[passo].depois});
            const std::array<int, 2> vezes = it == papel.end() ? std::array{0, 0} : it->second;
            if (passo < feito) {
                EXPECT_TRUE(vezes[0] + vezes[1] >= 1 && vezes[0] <= 1 && vezes[1] <= 1)
                    << nome_of(id) << " step " << passo << ": " << vezes[0] << " plain, "
                    << vezes[1] << " reprinted";
            } else {
                EXPECT_EQ(vezes[0] + vezes[1], 0) << nome_of(id) << " step " << passo;
            }
            if (it != papel.end()) papel.erase(it);
        }
    }
    for (const auto& [key, vezes] : papel) {
        ADD_FAILURE() << "ticket for no write: " << nome_of(std::get<0>(key)) << " "
                      << std::get<1>(key) << " -> " << std::get<2>(key);
    }
    std::printf(
        "[stress] kitchen: requests %zu, successes %zu, unknown %zu, writes in the store %zu "
        "(%zu rolled back), tickets %zu, reprints %zu, partial %zu, jobs that waited for the "
        "printer %s; b killed at "
        "%lld ms, load "
        "%lld ms, queue empty at %lld ms\n",
        tally.requests, tally.successes, tally.failures, writes, rolled_back, tickets, reprints,
        partial, waited.c_str(), killed_at, load_ms, drained_ms);
}

}  // namespace
}  // namespace dz::test
