/*
 * Holds the system parameters as one flat record of text and 32-bit integers, with a visit_fields
 * walk that pairs each member with its name. The templates in record_io.hpp work through that
 * walk, so the struct carries no JSON code of its own. A new member has to be added to both the
 * struct and the walk; otherwise it is left out of the JSON without an error.
 */
#pragma once
// The system parameter record that GetParametroSistema answers. Field names are the JSON keys.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

namespace dz::model {

struct TParametroSistema {
    std::string xnomempresa;
    std::string xendemp;
    std::string xbaiemp;
    std::string xmunemp;
    std::string codmun;
    std::string xestemp;
    std::string xfonemp;
    std::string xcnpjemp;
    std::string xinsemp;
    std::string xcepemp;
    std::string gradeorcamento;
    // The integers need their explicit 0: without it a plain local record would hold indeterminate
    // values, while the strings start empty by themselves.
    std::int32_t tipmainmenu = 0;
    std::string lancartefnocx;
    std::string lancartefdocaut;
    std::string xhabcondicial;
    std::string xnivel;
    std::string xpermitirprecosuperirdonivel;
    std::string xdavarredondapar;
    std::int32_t xdavarredondapardec = 0;
    std::string xtravarestoqueneg;
    std::int32_t xatucadastrocliprazo = 0;
    std::string xliberarclienteorcam;
    std::string xdavcalcdevlimite;
    std::string verclidesatualizado;
    std::string xhabctb;
    std::string codplaest;
    std::string codplaestalmoxarifado;
    std::string codplaestfalta;
    std::string codplaestsobra;
    std::string xvisniv1;
    std::string xvisniv2;
    std::string xvisniv3;
    std::string xvisniv4;
    std::int32_t xqtdmesasrest = 0;
};

// R is const when a record is written and non-const when one is filled; the constraint admits both
// and keeps this template from matching other record types.
template <class R, class V>
requires std::same_as<std::remove_const_t<R>, TParametroSistema>
void visit_fields(R& r, V&& v) {
    // The names serve as JSON keys and, in from_row and from_rows, as column names, so renaming
    // one changes both. The order sets the order of the JSON members, and FieldReader relies on it
    // to match its column indexes to the fields.
    v("xnomempresa", r.xnomempresa);
    v("xendemp", r.xendemp);
    v("xbaiemp", r.xbaiemp);
    v("xmunemp", r.xmunemp);
    v("codmun", r.codmun);
    v("xestemp", r.xestemp);
    v("xfonemp", r.xfonemp);
    v("xcnpjemp", r.xcnpjemp);
    v("xinsemp", r.xinsemp);
    v("xcepemp", r.xcepemp);
    v("gradeorcamento", r.gradeorcamento);
    v("tipmainmenu", r.tipmainmenu);
    v("lancartefnocx", r.lancartefnocx);
    v("lancartefdocaut", r.lancartefdocaut);
    v("xhabcondicial", r.xhabcondicial);
    v("xnivel", r.xnivel);
    v("xpermitirprecosuperirdonivel", r.xpermitirprecosuperirdonivel);
    v("xdavarredondapar", r.xdavarredondapar);
    v("xdavarredondapardec", r.xdavarredondapardec);
    v("xtravarestoqueneg", r.xtravarestoqueneg);
    v("xatucadastrocliprazo", r.xatucadastrocliprazo);
    v("xliberarclienteorcam", r.xliberarclienteorcam);
    v("xdavcalcdevlimite", r.xdavcalcdevlimite);
    v("verclidesatualizado", r.verclidesatualizado);
    v("xhabctb", r.xhabctb);
    v("codplaest", r.codplaest);
    v("codplaestalmoxarifado", r.codplaestalmoxarifado);
    v("codplaestfalta", r.codplaestfalta);
    v("codplaestsobra", r.codplaestsobra);
    v("xvisniv1", r.xvisniv1);
    v("xvisniv2", r.xvisniv2);
    v("xvisniv3", r.xvisniv3);
    v("xvisniv4", r.xvisniv4);
    v("xqtdmesasrest", r.xqtdmesasrest);
}

// Compact JSON: every field in order, unfilled ones at their defaults.
[[nodiscard]] std::string to_json(const TParametroSistema& parametros);

}  // namespace dz::model
