#pragma once
// A fresh store per test for the table-order service, and small builders for
// the bodies the devices send.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "model/uPedidosClass.hpp"
#include "services/uPedidosService.hpp"
#include "support/pg_cluster.hpp"

namespace dz::test {

inline constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
inline constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";

using services::TPedidosService;

class PedidosTest : public ScratchStoreTest {
  protected:
    int count(std::string_view from_where) {
        return std::stoi(value("select count(*) from " + std::string(from_where)));
    }
    // A numeric column read back as a double, for totals.
    double number(std::string_view query) {
        const std::string text = value(query);
        return text.empty() ? -1.0e9 : std::stod(text);
    }
    double vrtotal(int codmesa) {
        return number("select vrtotal from arqmesas where codmesa = " + std::to_string(codmesa) +
                      " order by id limit 1");
    }
    // The stored total against the sum of the table's active items.
    double soma_ativos(int codmesa) {
        return number(
            "select coalesce(sum(valtot),0) from arqmesasitens where sitlan = 'V'"
            " and codmesa = " +
            std::to_string(codmesa));
    }

    // Every row of the four tables the service writes, as one text.
    std::string retrato() {
        return snapshot(
            {"arqmesas", "arqmesasitens", "arqmesasadicionais", "arqmesaspreferencias"});
    }

    void abrir(int codmesa) {
        ASSERT_EQ(TPedidosService::AbrirMesa(std::to_string(codmesa), "5", "ANA"), kSucesso);
    }
    void adicionar(const model::TMesasItens& item) {
        ASSERT_EQ(TPedidosService::AddItem(item), kSucesso);
    }
};

inline model::TMesasItens item(std::int32_t id, std::int32_t codmesa, double valtot,
                               double qtdpro = 1) {
    model::TMesasItens i;
    i.id = id;
    i.codmesa = codmesa;
    i.codgru = "0001";
    i.codpro = "000010";
    i.nompro = "PIZZA CALABRESA";
    i.qtdpro = qtdpro;
    i.numfab = "FAB1";
    i.valbai = valtot / qtdpro;
    i.valtot = valtot;
    i.codven = "005";
    i.nomven = "ANA";
    i.unipro = "UN";
    i.preven = valtot / qtdpro;
    i.obs = "sem cebola";
    return i;
}

inline model::TAdicionais adicional(std::int32_t codmesa, std::int32_t iditemmesa,
                                    std::int32_t idadicionalitem, std::int64_t valor_dez_mil) {
    model::TAdicionais a;
    a.codmesa = codmesa;
    a.iditemmesa = iditemmesa;
    a.idadicionalitem = idadicionalitem;
    a.nompro = "BORDA RECHEADA";
    a.valor = valor_dez_mil;
    return a;
}

inline model::TPreferencias preferencia(std::int32_t codmesa, std::int32_t iditemmesa,
                                        std::int32_t idpreferenciaitem, std::string descricao) {
    model::TPreferencias p;
    p.codmesa = codmesa;
    p.iditemmesa = iditemmesa;
    p.idpreferenciaitem = idpreferenciaitem;
    p.descricao = std::move(descricao);
    return p;
}

// Today in the server process's local time, as the store prints a date (ISO).
inline std::string hoje_iso() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

}  // namespace dz::test
