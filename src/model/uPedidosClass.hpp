#pragma once
// Records of the table-order bodies: an item of a table, an add-on of an item,
// a preparation preference of an item. Field names are the JSON keys.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "model/record_fields.hpp"

namespace dz::model {

struct TMesasItens {
    std::int32_t idlan = 0;
    std::int32_t codmesa = 0;
    std::string codgru;
    std::string codpro;
    std::string codfis;
    std::string nompro;
    double qtdpro = 0;
    std::string numfab;
    double valbai = 0;
    double valtot = 0;
    std::string sitlan;
    std::string numcoo;
    std::string numcer;
    std::string codecf;
    std::string codven;
    std::string horite;
    std::string historicotransf;
    std::int32_t codmesatransf = 0;
    std::string unipro;
    DateTime databe{};
    std::string hash;
    std::string nivel;
    double preven = 0;
    double pnivel2 = 0;
    double pnivel3 = 0;
    double pnivel4 = 0;
    std::string nomven;
    std::int32_t id = 0;
    std::string obs;
    std::string impresso;
};

struct TAdicionais {
    std::int32_t id = 0;
    std::int32_t iditemmesa = 0;
    std::int32_t idest = 0;
    std::string nompro;
    std::int32_t idadicionalitem = 0;
    std::int32_t codmesa = 0;
    std::int64_t valor = 0;  // money: ten-thousandths
};

struct TPreferencias {
    std::int32_t codmesa = 0;
    std::int32_t iditemmesa = 0;
    std::string descricao;
    std::int32_t idpreferenciaitem = 0;
};

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, TMesasItens>
void visit_fields(R& r, V&& v) {
    v("idlan", r.idlan);
    v("codmesa", r.codmesa);
    v("codgru", r.codgru);
    v("codpro", r.codpro);
    v("codfis", r.codfis);
    v("nompro", r.nompro);
    v("qtdpro", r.qtdpro);
    v("numfab", r.numfab);
    v("valbai", r.valbai);
    v("valtot", r.valtot);
    v("sitlan", r.sitlan);
    v("numcoo", r.numcoo);
    v("numcer", r.numcer);
    v("codecf", r.codecf);
    v("codven", r.codven);
    v("horite", r.horite);
    v("historicotransf", r.historicotransf);
    v("codmesatransf", r.codmesatransf);
    v("unipro", r.unipro);
    v("databe", r.databe);
    v("hash", r.hash);
    v("nivel", r.nivel);
    v("preven", r.preven);
    v("pnivel2", r.pnivel2);
    v("pnivel3", r.pnivel3);
    v("pnivel4", r.pnivel4);
    v("nomven", r.nomven);
    v("id", r.id);
    v("obs", r.obs);
    v("impresso", r.impresso);
}

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, TAdicionais>
void visit_fields(R& r, V&& v) {
    v("id", r.id);
    v("iditemmesa", r.iditemmesa);
    v("idest", r.idest);
    v("nompro", r.nompro);
    v("idadicionalitem", r.idadicionalitem);
    v("codmesa", r.codmesa);
    v("valor", money(r.valor));
}

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, TPreferencias>
void visit_fields(R& r, V&& v) {
    v("codmesa", r.codmesa);
    v("iditemmesa", r.iditemmesa);
    v("descricao", r.descricao);
    v("idpreferenciaitem", r.idpreferenciaitem);
}

}  // namespace dz::model

namespace dz::model {

// Compact JSON of a body record (the date-time as ISO 8601, money as a number).
[[nodiscard]] std::string to_json(const TMesasItens& item);
[[nodiscard]] std::string to_json(const TAdicionais& adicional);
[[nodiscard]] std::string to_json(const TPreferencias& preferencia);

}  // namespace dz::model
