/*
 * Checks the JSON text that to_json writes for the model records, without a database. Users and
 * system parameters are compared with full literals, so a renamed, moved or dropped member makes a
 * test fail; the wider records are pinned by their first and last members. The text for a new user
 * is shared: one test compares it directly and the list test uses its length. Money is checked
 * both as written in a record and through its conversion to double.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/uParametroSistemaClass.hpp"
#include "model/uPedidosClass.hpp"
#include "model/uUsuariosClass.hpp"

namespace {

using namespace dz::model;

// The members stand in the order in which they are written. A member added to the record has to be
// added here at the same place.
const std::string kUsuarioDefaults =
    R"({"codusu":0,"nomusu":"","senusu":"","habsgc":false,"habsiscai":false,"haborcam":false,)"
    R"("blqfechavenda":false,"ajuregponto":false,"libcliblq":false,"libdesven":false,)"
    R"("xhabeditarprecocliente":false,"veroutroscx":"","xperabrircaixa":false,)"
    R"("xhablibdevaposdias":false,"naoversaldocaixa":false,"ususuper":"","usubloq":"","id":0,)"
    R"("acessomobile":"","mantertreeviewvisivel":"","grauadministrativo":0,"idfun":0,)"
    R"("senusumd5":"","codven":"","xlibacessocontabanco":"","idimportacao":0,"idempusu":0,)"
    R"("xtempobloqueiosistema":0,"gestorestoque":"","xperemitirnf":"","codbarlib":"",)"
    R"("ctrsenlib":"","idmotorista":0,"nommot":"","nomven":""})";

TEST(RecordWriting, NewUserHasAllMembersInOrderAtTheirDefaults) {
    EXPECT_EQ(to_json(TUsuarios{}), kUsuarioDefaults);
}

TEST(RecordWriting, FilledUserKeepsTheOrder) {
    TUsuarios u;
    u.codusu = 7;
    u.nomusu = "ANA";
    u.habsgc = true;
    u.idmotorista = -3;
    u.nomven = "JOÃO";
    const std::string json = to_json(u);
    // Only the two ends are compared: the changed members must stay at their places and not move
    // ahead of those left at their defaults.
    EXPECT_TRUE(json.starts_with(R"({"codusu":7,"nomusu":"ANA","senusu":"","habsgc":true,)"))
        << json;
    EXPECT_TRUE(json.ends_with(R"("idmotorista":-3,"nommot":"","nomven":"JOÃO"})")) << json;
}

TEST(RecordWriting, StringsUseTheObjectWriterEscapes) {
    TUsuarios u;
    u.nomusu = std::string("a\"b\\c/d\n\te\x01\x1f\b\f\r") + "ç";
    const std::string json = to_json(u);
    EXPECT_NE(json.find(R"("nomusu":"a\"b\\c/d\n\te\u0001\u001f\b\f\rç")"), std::string::npos)
        << json;
}

TEST(RecordWriting, UserListIsAnArrayInListOrder) {
    EXPECT_EQ(to_json(std::vector<TUsuarios>{}), "[]");
    std::vector<TUsuarios> users(2);
    users[0].codusu = 1;
    users[1].codusu = 2;
    const std::string json = to_json(users);
    EXPECT_TRUE(json.starts_with(R"([{"codusu":1,)")) << json;
    EXPECT_NE(json.find(R"(""},{"codusu":2,)"), std::string::npos) << json;
    EXPECT_TRUE(json.ends_with(R"("nomven":""}])")) << json;
    // The codes 1 and 2 are one digit long, like the default 0, so each object has exactly the
    // length of the default text. A code of 10 would break this sum.
    EXPECT_EQ(json.size(), 2 * kUsuarioDefaults.size() + 1 /* comma */ + 2 /* brackets */);
}

TEST(RecordWriting, SystemParametersHaveAllMembersInOrder) {
    TParametroSistema p;
    // The values set are the first and the last member, so the full comparison also shows that the
    // ones between keep their defaults.
    p.xnomempresa = "Bar do Zé";
    p.xqtdmesasrest = 40;
    EXPECT_EQ(
        to_json(p),
        R"({"xnomempresa":"Bar do Zé","xendemp":"","xbaiemp":"","xmunemp":"","codmun":"",)"
        R"("xestemp":"","xfonemp":"","xcnpjemp":"","xinsemp":"","xcepemp":"",)"
        R"("gradeorcamento":"","tipmainmenu":0,"lancartefnocx":"","lancartefdocaut":"",)"
        R"("xhabcondicial":"","xnivel":"","xpermitirprecosuperirdonivel":"",)"
        R"("xdavarredondapar":"","xdavarredondapardec":0,"xtravarestoqueneg":"",)"
        R"("xatucadastrocliprazo":0,"xliberarclienteorcam":"","xdavcalcdevlimite":"",)"
        R"("verclidesatualizado":"","xhabctb":"","codplaest":"","codplaestalmoxarifado":"",)"
        R"("codplaestfalta":"","codplaestsobra":"","xvisniv1":"","xvisniv2":"","xvisniv3":"",)"
        R"("xvisniv4":"","xqtdmesasrest":40})");
}

TEST(RecordWriting, BodyRecordsWriteEveryField) {
    TAdicionais a;
    // 25000 ten-thousandths are written as 2.5, without trailing zeros.
    a.valor = 25'000;
    EXPECT_EQ(
        to_json(a),
        R"({"id":0,"iditemmesa":0,"idest":0,"nompro":"","idadicionalitem":0,"codmesa":0,"valor":2.5})");
    const std::string item = to_json(TMesasItens{});
    EXPECT_TRUE(item.starts_with(R"({"idlan":0,"codmesa":0,"codgru":"","codpro":"","codfis":"",)"))
        << item;
    EXPECT_TRUE(item.ends_with(R"("nomven":"","id":0,"obs":"","impresso":""})")) << item;
}

TEST(Money, CountsTenThousandthsOfTheUnit) {
    EXPECT_DOUBLE_EQ(money_to_double(25'000), 2.5);
    EXPECT_DOUBLE_EQ(money_to_double(-100), -0.01);
}

}  // namespace
