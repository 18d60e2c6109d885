#pragma once
// The user record that GetUsuario and GetUsuarios answer. Field names are the JSON keys.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace dz::model {

struct TUsuarios {
    std::int32_t codusu = 0;
    std::string nomusu;
    std::string senusu;
    bool habsgc = false;
    bool habsiscai = false;
    bool haborcam = false;
    bool blqfechavenda = false;
    bool ajuregponto = false;
    bool libcliblq = false;
    bool libdesven = false;
    bool xhabeditarprecocliente = false;
    std::string veroutroscx;
    bool xperabrircaixa = false;
    bool xhablibdevaposdias = false;
    bool naoversaldocaixa = false;
    std::string ususuper;
    std::string usubloq;
    std::int32_t id = 0;
    std::string acessomobile;
    std::string mantertreeviewvisivel;
    std::int32_t grauadministrativo = 0;
    std::int32_t idfun = 0;
    std::string senusumd5;
    std::string codven;
    std::string xlibacessocontabanco;
    std::int32_t idimportacao = 0;
    std::int32_t idempusu = 0;
    std::int32_t xtempobloqueiosistema = 0;
    std::string gestorestoque;
    std::string xperemitirnf;
    std::string codbarlib;
    std::string ctrsenlib;
    std::int32_t idmotorista = 0;
    std::string nommot;
    std::string nomven;
};

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, TUsuarios>
void visit_fields(R& r, V&& v) {
    v("codusu", r.codusu);
    v("nomusu", r.nomusu);
    v("senusu", r.senusu);
    v("habsgc", r.habsgc);
    v("habsiscai", r.habsiscai);
    v("haborcam", r.haborcam);
    v("blqfechavenda", r.blqfechavenda);
    v("ajuregponto", r.ajuregponto);
    v("libcliblq", r.libcliblq);
    v("libdesven", r.libdesven);
    v("xhabeditarprecocliente", r.xhabeditarprecocliente);
    v("veroutroscx", r.veroutroscx);
    v("xperabrircaixa", r.xperabrircaixa);
    v("xhablibdevaposdias", r.xhablibdevaposdias);
    v("naoversaldocaixa", r.naoversaldocaixa);
    v("ususuper", r.ususuper);
    v("usubloq", r.usubloq);
    v("id", r.id);
    v("acessomobile", r.acessomobile);
    v("mantertreeviewvisivel", r.mantertreeviewvisivel);
    v("grauadministrativo", r.grauadministrativo);
    v("idfun", r.idfun);
    v("senusumd5", r.senusumd5);
    v("codven", r.codven);
    v("xlibacessocontabanco", r.xlibacessocontabanco);
    v("idimportacao", r.idimportacao);
    v("idempusu", r.idempusu);
    v("xtempobloqueiosistema", r.xtempobloqueiosistema);
    v("gestorestoque", r.gestorestoque);
    v("xperemitirnf", r.xperemitirnf);
    v("codbarlib", r.codbarlib);
    v("ctrsenlib", r.ctrsenlib);
    v("idmotorista", r.idmotorista);
    v("nommot", r.nommot);
    v("nomven", r.nomven);
}

// Compact JSON: every field in order, unfilled ones at their defaults.
[[nodiscard]] std::string to_json(const TUsuarios& usuario);
[[nodiscard]] std::string to_json(const std::vector<TUsuarios>& usuarios);  // [] when empty

}  // namespace dz::model
