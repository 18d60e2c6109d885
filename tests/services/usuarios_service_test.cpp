// Users and sellers against a scratch store.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "common/error.hpp"
#include "services/uUsuariosService.hpp"
#include "support/param_name.hpp"
#include "support/pg_cluster.hpp"

namespace {

using dz::services::TUsuariosService;

// Adds nothing to the scratch-store fixture. It gives these tests a suite name and is the base
// that the seller fixture below extends.
class UsuariosService : public dz::test::ScratchStoreTest {};

// Asking for a record that is not there is no error. A missing user comes back as a default
// record, which callers can tell by codusu 0, and a missing seller as empty text, not as an empty
// JSON object.
TEST_F(UsuariosService, EmptyStoreGivesNoUsersAndDefaultRecords) {
    EXPECT_TRUE(TUsuariosService::GetUsuarios().empty());
    const auto u = TUsuariosService::GetUsuario("5");
    EXPECT_EQ(u.codusu, 0);
    EXPECT_EQ(u.nomusu, "");
    EXPECT_FALSE(u.habsgc);
    EXPECT_EQ(TUsuariosService::GetVendedor("1"), "");
}

TEST_F(UsuariosService, GetUsuariosReadsItsColumnsInCodeOrderAndLeavesTheRest) {
    // The driver and one seller exist on purpose: nomven can then be filled by a join, while an
    // empty nommot below shows that the list does not look the driver up.
    sql("insert into arqven (codven, nomven) values ('001', 'ANA')");
    // User 9 goes in before user 2, so plain insertion order would fail the checks on us[0] and
    // us[1].
    sql("insert into arqmotoristas (id, nommot) values (3, 'JOSE')");
    sql("insert into arqusuarios (codusu, nomusu, senusu, ususuper, acessomobile, libcliblq, "
        "libdesven, codven, habsgc, grauadministrativo, senusumd5, idmotorista) values "
        "(9, 'ZECA', 'z9', 'N', 'S', false, true, '999', true, 3, 'abc', 3), "
        "(2, 'ANA', 'senha', 'S', 'S', true, false, '001', true, 4, 'def', 3)");
    const auto us = TUsuariosService::GetUsuarios();
    // ASSERT rather than EXPECT, because the lines below index both elements.
    ASSERT_EQ(us.size(), 2u);
    EXPECT_EQ(us[0].codusu, 2);
    EXPECT_EQ(us[0].nomusu, "ANA");
    EXPECT_EQ(us[0].senusu, "senha");
    EXPECT_EQ(us[0].ususuper, "S");
    EXPECT_EQ(us[0].acessomobile, "S");
    EXPECT_TRUE(us[0].libcliblq);
    EXPECT_FALSE(us[0].libdesven);
    EXPECT_EQ(us[0].codven, "001");
    EXPECT_EQ(us[0].nomven, "ANA");
    EXPECT_GT(us[0].id, 0);
    EXPECT_EQ(us[1].codusu, 9);
    EXPECT_TRUE(us[1].libdesven);
    // Seller 999 does not exist: no name.
    EXPECT_EQ(us[1].nomven, "");
    // Both rows hold other values in these columns (driver 3, habsgc true, grade 3 or 4), so a
    // default here proves the column was not read.
    for (const auto& u : us) {
        // Not read by the list, whatever the store holds.
        EXPECT_EQ(u.idmotorista, 0);
        EXPECT_EQ(u.nommot, "");
        EXPECT_FALSE(u.habsgc);
        EXPECT_EQ(u.grauadministrativo, 0);
        EXPECT_EQ(u.senusumd5, "");
    }
}

TEST_F(UsuariosService, GetUsuarioReadsEveryColumnWithDriverAndSeller) {
    sql("insert into arqven (codven, nomven) values ('007', 'BOND')");
    sql("insert into arqmotoristas (id, nommot) values (4, 'MOTO')");
    // The numbers all differ (12, 2, 33, 44, 55, 66, 4), so a value read from a neighbouring
    // numeric column would show up below.
    sql("insert into arqusuarios (codusu, nomusu, senusu, habsgc, habsiscai, haborcam, "
        "blqfechavenda, ajuregponto, libcliblq, libdesven, xhabeditarprecocliente, veroutroscx, "
        "xperabrircaixa, xhablibdevaposdias, naoversaldocaixa, ususuper, usubloq, acessomobile, "
        "mantertreeviewvisivel, grauadministrativo, idfun, senusumd5, codven, "
        "xlibacessocontabanco, idimportacao, idempusu, xtempobloqueiosistema, gestorestoque, "
        "xperemitirnf, codbarlib, ctrsenlib, idmotorista) values (12, 'JOAO', 's3nha', true, "
        "true, true, true, true, true, true, true, 'S', true, true, true, 'S', 'N', 'S', 'S', 2, "
        "33, '0123456789abcdef0123456789abcdef', '007', 'S', 44, 55, 66, 'S', 'S', 'CB1', 'S', 4)");
    const auto u = TUsuariosService::GetUsuario("12");
    EXPECT_EQ(u.codusu, 12);
    EXPECT_EQ(u.nomusu, "JOAO");
    EXPECT_EQ(u.senusu, "s3nha");
    // veroutroscx is absent from this chain because it is text and is compared with "S" on its
    // own.
    EXPECT_TRUE(u.habsgc && u.habsiscai && u.haborcam && u.blqfechavenda && u.ajuregponto &&
                u.libcliblq && u.libdesven && u.xhabeditarprecocliente && u.xperabrircaixa &&
                u.xhablibdevaposdias && u.naoversaldocaixa);
    EXPECT_EQ(u.veroutroscx, "S");
    EXPECT_EQ(u.ususuper, "S");
    EXPECT_EQ(u.usubloq, "N");
    EXPECT_GT(u.id, 0);
    EXPECT_EQ(u.grauadministrativo, 2);
    EXPECT_EQ(u.idfun, 33);
    EXPECT_EQ(u.senusumd5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(u.codven, "007");
    EXPECT_EQ(u.idimportacao, 44);
    EXPECT_EQ(u.idempusu, 55);
    EXPECT_EQ(u.xtempobloqueiosistema, 66);
    EXPECT_EQ(u.codbarlib, "CB1");
    EXPECT_EQ(u.idmotorista, 4);
    EXPECT_EQ(u.nommot, "MOTO");
    EXPECT_EQ(u.nomven, "BOND");
}

TEST_F(UsuariosService, GetUsuarioTurnsNullsAndMissingJoinsIntoDefaults) {
    // Seller 123 and driver 99 have no rows. The user must still be found, keeping idmotorista 99
    // from its own row while both joined names fall back to empty text.
    sql("insert into arqusuarios (codusu, nomusu, senusu, habsgc, veroutroscx, idfun, codven, "
        "idmotorista) values (3, null, null, null, null, null, '123', 99)");
    const auto u = TUsuariosService::GetUsuario("3");
    EXPECT_EQ(u.codusu, 3);
    EXPECT_EQ(u.nomusu, "");
    EXPECT_FALSE(u.habsgc);
    EXPECT_EQ(u.veroutroscx, "");
    EXPECT_EQ(u.idfun, 0);
    EXPECT_EQ(u.idmotorista, 99);
    EXPECT_EQ(u.nommot, "");
    EXPECT_EQ(u.nomven, "");
    // Well-formed integers without a user, negative ones included, give the default record. Only
    // text that fails to convert raises an error, as the next test shows.
    EXPECT_EQ(TUsuariosService::GetUsuario("4").codusu, 0);
    EXPECT_EQ(TUsuariosService::GetUsuario("-3").codusu, 0);
}

// The whole text must be an integer: no blanks, fraction or trailing characters. 99999999999 is
// all digits but lies beyond the 32-bit limit of 2147483647.
TEST_F(UsuariosService, GetUsuarioRefusesCodesThatAreNoIntegers) {
    for (const char* codigo : {"", "abc", "1.5", "12a", " 1", "99999999999", "1; drop"}) {
        try {
            (void)TUsuariosService::GetUsuario(codigo);
            // Records the failure without leaving the loop, so the remaining codes are still
            // tried.
            ADD_FAILURE() << "accepted \"" << codigo << '"';
        } catch (const dz::Error& e) {
            EXPECT_EQ(e.kind(), "EConvertError") << codigo;
            EXPECT_EQ(e.status(), 500) << codigo;
        }
    }
}

// One row of the table: the code as a caller passes it and the exact text expected back, where
// empty text means no seller was found.
struct VendedorCase {
    const char* codigo;
    const char* esperado;
};

class GetVendedor : public UsuariosService, public testing::WithParamInterface<VendedorCase> {
  protected:
    void SetUp() override {
        // The inherited set-up has to come first, since the inserts need the scratch store in
        // place.
        UsuariosService::SetUp();
        // The seller with the empty code makes the too-wide case visible: without that row, "1234"
        // would give the same empty text as an unknown seller. The null name covers the "20" case.
        sql("insert into arqven (codven, nomven) values ('005', 'ANA'), ('', 'SEM CODIGO'), "
            "('012', 'BRUNO \"BIG\" \\ O''NEIL'), ('020', null)");
    }
};

// Compares the complete text, so member order and escaping are fixed too. For example "5" is
// looked up as "005", while "6" becomes "006", which has no row.
TEST_P(GetVendedor, PadsTheCodeToThreeDigits) {
    EXPECT_EQ(TUsuariosService::GetVendedor(GetParam().codigo), GetParam().esperado);
}

// The last argument builds the test names through row_name, because codes such as "'; --" hold
// characters that GoogleTest does not allow in a name.
INSTANTIATE_TEST_SUITE_P(
    Codigos, GetVendedor,
    testing::Values(VendedorCase{"5", R"({"codven":"005","nomven":"ANA"})"},
                    VendedorCase{"005", R"({"codven":"005","nomven":"ANA"})"},
                    // Too wide for three digits: the padded code is empty.
                    VendedorCase{"1234", R"({"codven":"","nomven":"SEM CODIGO"})"},
                    VendedorCase{"12", R"({"codven":"012","nomven":"BRUNO \"BIG\" \\ O'NEIL"})"},
                    VendedorCase{"20", R"({"codven":"020","nomven":""})"}, VendedorCase{"6", ""},
                    // Not a number: counts as 000.
                    VendedorCase{"'; --", ""}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.codigo); });

TEST_F(UsuariosService, SellerNameWithQuotesStaysValidJson) {
    // The stored name mixes a quote, a backslash and a line feed (chr(10)), which JSON must
    // escape, with a slash, which it may leave as it is.
    sql("insert into arqven (codven, nomven) values ('001', 'A\"B\\C' || chr(10) || 'D/E')");
    const std::string texto = TUsuariosService::GetVendedor("1");
    // parse throws on malformed text, which fails the test before the values are compared.
    const auto v = boost::json::parse(texto);
    EXPECT_EQ(v.at("nomven"), "A\"B\\C\nD/E");
    // Exactly two members: the quote inside the name has not ended the string early and let in
    // another one.
    EXPECT_EQ(v.as_object().size(), 2u);
    // The object writer leaves the solidus alone.
    EXPECT_NE(texto.find("D/E"), std::string::npos);
}

}  // namespace
