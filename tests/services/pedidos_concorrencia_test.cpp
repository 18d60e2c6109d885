// Many writers on one table at once: every change is counted in the total,
// no writer fails, and one add-on removed twice comes off once.

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "data/UPoolConnection.hpp"
#include "pedidos_fixture.hpp"
#include "services/service_courses.hpp"

namespace dz::test {
namespace {

constexpr int kThreads = 12;  // below the pool size, so no writer waits for a connection

// Runs `body(thread_index)` on kThreads threads that start together; collects
// every answer that was not the success text.
template <class Body>
std::vector<std::string> em_paralelo(Body body) {
    std::latch largada(kThreads);
    std::mutex mutex;
    std::vector<std::string> falhas;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            largada.arrive_and_wait();
            body(t, [&](const std::string& resposta, const char* operacao) {
                if (resposta == kSucesso) return;
                const std::lock_guard lock(mutex);
                falhas.push_back(std::string(operacao) + ": " + resposta);
            });
        });
    }
    for (auto& th : threads) th.join();
    return falhas;
}

// The add-on row ids an item carries, from the service's own list.
std::vector<int> adicionais_do_item(int codmesa, int iditemmesa) {
    const std::string lista =
        TPedidosService::GetAdicionaisItemMesa(std::to_string(codmesa), iditemmesa);
    std::vector<int> ids;
    // Compiled once: libstdc++'s compiler fills the locale's narrow cache
    // without a lock, which racing writer threads compiling it each made a
    // data race (ThreadSanitizer).
    static const std::regex id_re(R"re(\{"id":(\d+),)re");
    for (auto it = std::sregex_iterator(lista.begin(), lista.end(), id_re);
         it != std::sregex_iterator(); ++it) {
        ids.push_back(std::stoi((*it)[1]));
    }
    return ids;
}

TEST_F(PedidosTest, ParallelWritersOnOneTableKeepItsTotal) {
    // Two open rows carry table 12 (the back office allows it; opening adds no
    // second one): both get locked and both must end with the total.
    abrir(12);
    sql("insert into arqmesas (codmesa, sitmesa) values (12, 'O')");
    abrir(13);
    for (int t = 0; t < kThreads; ++t) adicionar(item(1000 + t, 12, 10));

    constexpr int kRodadas = 8;
    const auto falhas = em_paralelo([](int t, auto&& conferir) {
        const int base = 1000 + t;
        for (int r = 0; r < kRodadas; ++r) {
            const int novo = 10000 + t * 100 + r;
            conferir(TPedidosService::AddItem(item(novo, 12, 1 + r * 0.25)), "AddItem");
            conferir(TPedidosService::IncluirAdicionais(adicional(12, base, 7, 15000)),
                     "IncluirAdicionais");
            model::TMesasItens e;
            e.idlan = base;
            e.codmesa = 12;
            e.qtdpro = 1 + r;
            e.valtot = 10 + r;
            conferir(TPedidosService::EditarItem(e), "EditarItem");
            conferir(TPedidosService::IncluirAdicionais(adicional(12, novo, 8, 5000)),
                     "IncluirAdicionais");
            for (int id : adicionais_do_item(12, novo)) {
                conferir(TPedidosService::ExcluirAdicionalItemMesa(novo, id, 0.5, "12"),
                         "ExcluirAdicionalItemMesa");
            }
            if (r % 2 == 1) conferir(TPedidosService::ExcluirItem(12, novo - 1), "ExcluirItem");
            // A neighbour table in between, to mix the lock queues.
            conferir(TPedidosService::AddItem(item(50000 + t * 100 + r, 13, 2)), "AddItem 13");
        }
    });
    EXPECT_TRUE(falhas.empty()) << falhas.size() << " failures, first: " << falhas.front();

    const double soma = soma_ativos(12);
    EXPECT_GT(soma, 0);
    EXPECT_EQ(count("arqmesasitens where codmesa = 12"), kThreads * (1 + kRodadas));
    for (const auto& linha : pg().rows(db_, "select vrtotal from arqmesas where codmesa = 12")) {
        EXPECT_NEAR(std::stod(linha[0].value()), soma, 1e-6);
    }
    EXPECT_NEAR(vrtotal(13), soma_ativos(13), 1e-6);
    EXPECT_NEAR(vrtotal(13), 2.0 * kThreads * kRodadas, 1e-6);
}

// A total recomputed from a sum that misses a concurrent add-on writes a stale
// value; later add-ons only move it relatively, so the loss would stay visible.
TEST_F(PedidosTest, ParallelAddsAndAddOnsLoseNothing) {
    abrir(12);
    constexpr int kRodadas = 30;
    const auto falhas = em_paralelo([](int t, auto&& conferir) {
        for (int r = 0; r < kRodadas; ++r) {
            const int novo = 10000 + t * 100 + r;
            conferir(TPedidosService::AddItem(item(novo, 12, 3)), "AddItem");
            conferir(TPedidosService::IncluirAdicionais(adicional(12, novo, 7, 10000)),
                     "IncluirAdicionais");
        }
    });
    EXPECT_TRUE(falhas.empty()) << falhas.size() << " failures, first: " << falhas.front();
    EXPECT_NEAR(soma_ativos(12), 4.0 * kThreads * kRodadas, 1e-6);
    EXPECT_NEAR(vrtotal(12), 4.0 * kThreads * kRodadas, 1e-6);
}

TEST_F(PedidosTest, ParallelRemovalsOfOneAddOnTakeItsValueOffOnce) {
    abrir(12);
    adicionar(item(100, 12, 30, 3));
    for (int rodada = 0; rodada < 5; ++rodada) {
        ASSERT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 100, 7, 25000)), kSucesso);
        const auto ids = adicionais_do_item(12, 100);
        ASSERT_EQ(ids.size(), 1U);
        const auto falhas = em_paralelo([&](int, auto&& conferir) {
            conferir(TPedidosService::ExcluirAdicionalItemMesa(100, ids[0], 2.5, "12"),
                     "ExcluirAdicionalItemMesa");
        });
        EXPECT_TRUE(falhas.empty()) << falhas.front();
        EXPECT_EQ(count("arqmesasadicionais"), 0);
        EXPECT_DOUBLE_EQ(number("select valbai from arqmesasitens where id = 100"), 10) << rodada;
        EXPECT_DOUBLE_EQ(number("select valtot from arqmesasitens where id = 100"), 30) << rodada;
        EXPECT_DOUBLE_EQ(vrtotal(12), 30) << rodada;
    }
}

// Writers that reach a table while it is being opened: the open's row is not
// committed yet, so locking the table's rows locks nothing. They must wait for
// the open all the same, or an add's total goes to no row and a kitchen ticket
// and an add-on on that table deadlock (the store breaks it after a second).
TEST_F(PedidosTest, WritersOnATableBeingOpenedWaitForTheOpen) {
    // The open's insert stays uncommitted for half a second.
    sql("create function dormir() returns trigger language plpgsql as"
        " $$ begin perform pg_sleep(0.5); return null; end $$;"
        "create trigger dormir after insert on arqmesas for each row execute function dormir()");
    std::thread abertura([] { EXPECT_EQ(TPedidosService::AbrirMesa("40", "5", "ANA"), kSucesso); });
    const auto dormindo = [&] {
        return value(
                   "select count(*) from pg_stat_activity where wait_event = 'PgSleep'"
                   " and datname = current_database()") == "1";
    };
    for (int i = 0; i < 200 && !dormindo(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(dormindo());
    EXPECT_EQ(TPedidosService::AddItem(item(4000, 40, 10)), kSucesso);
    abertura.join();
    EXPECT_DOUBLE_EQ(soma_ativos(40), 10);
    EXPECT_DOUBLE_EQ(vrtotal(40), 10);
}

// Waiters opening one table at the same moment: each opening waits for the
// one before it under the table number's lock, and only the first one inserts.
TEST_F(PedidosTest, ParallelOpeningsOfOneTableLeaveOneRow) {
    // The number's lock held here, so every opening is queued before any runs.
    data::Connection conexao(data::kConexaoLumbraEstoque);
    data::Transaction segura(conexao);
    services::detail::travar_mesa(segura, 40);
    std::vector<std::string> respostas(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&respostas, t] {
            respostas[t] = TPedidosService::AbrirMesa("40", std::to_string(t), "GARCOM");
        });
    }
    const auto na_fila = [&] {
        return value(
            "select count(*) from pg_locks where locktype = 'advisory' and not granted"
            " and classid = " +
            std::to_string(services::detail::kLockTableNumber) +
            " and objid = 40 and database ="
            " (select oid from pg_database where datname = current_database())");
    };
    for (int i = 0; i < 1000 && na_fila() != std::to_string(kThreads); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(na_fila(), std::to_string(kThreads));
    segura.commit();
    for (auto& th : threads) th.join();
    for (const auto& r : respostas) EXPECT_EQ(r, kSucesso);
    EXPECT_EQ(count("arqmesas where codmesa = 40"), 1);
    EXPECT_EQ(count("arqmesas where codmesa = 40 and sitmesa = 'O'"), 1);
}

TEST_F(PedidosTest, ParallelIdentifiersAreDistinct) {
    std::mutex mutex;
    std::vector<std::string> ids;
    const auto falhas = em_paralelo([&](int, auto&&) {
        for (int i = 0; i < 20; ++i) {
            const std::string id = TPedidosService::GerarID("MESAS_ITENS");
            const std::lock_guard lock(mutex);
            ids.push_back(id);
        }
    });
    EXPECT_TRUE(falhas.empty());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * 20));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), R"({"id":"0"})"), 0);
}

}  // namespace
}  // namespace dz::test
