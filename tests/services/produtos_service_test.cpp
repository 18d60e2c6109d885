// The catalogue reads against a scratch store: groups, products with their
// display texts, the product filter and the product search.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "data/UFuncoes.hpp"
#include "services/produtos_filtro.hpp"
#include "services/uProdutosService.hpp"
#include "support/param_name.hpp"
#include "support/pg_cluster.hpp"

namespace {

namespace json = boost::json;
using dz::services::TProdutosService;

// 93 key characters and one blank, the shape the cipher requires.
std::string chave_de_teste() {
    const std::string alfabeto = "QWERTYUIOPASDFGHJKLZXCVBNM0123456789";
    std::string chave;
    // The alphabet has 36 characters and the step 7 shares no factor with 36, so the walk visits
    // every character before it repeats: Q, I, G and so on. It stops at 93.
    for (std::size_t i = 0; chave.size() < 93; ++i) chave += alfabeto[(i * 7) % alfabeto.size()];
    // Adds the blank at index 40, which brings the key to 94 characters.
    chave.insert(40, " ");
    return chave;
}

// Gives the catalogue tests their scratch store, the cipher key, short ways to insert groups and
// products, and readers for the JSON answers. The insert helpers paste their arguments into SQL,
// so they suit only texts written in the tests themselves.
class ProdutosService : public dz::test::ScratchStoreTest {
  protected:
    void SetUp() override {
        // The key has to be installed before a test enciphers a search name or the service
        // deciphers one.
        dz::data::install_cipher_key(chave_de_teste());
        ScratchStoreTest::SetUp();
    }

    // The arguments are placed between quotes as they are, so a quote inside a name would have to
    // be doubled by the caller. Products are only listed by the search when "vende" is 'S' for
    // their group.
    void grupo(const std::string& codgru, const std::string& nome, const std::string& vende) {
        sql("insert into arqgru (codgru, nomgru, permitirvendapdvqdodav) values ('" + codgru +
            "', '" + nome + "', '" + vende + "')");
    }
    // Values are SQL literals so a test can say null.
    void produto(int id, const std::string& codgru, const std::string& codpro,
                 const std::string& nompro, const std::string& ativo = "'S'",
                 const std::string& preven = "10", const std::string& nommar = "'ACME'") {
        // codgru and codpro get their quotes here, while nompro, preven, ativo and nommar must
        // arrive as finished literals. The other columns are fixed, and tests rely on them: estatu
        // 7, for example, becomes "7.000" in the stock text.
        sql("insert into arqest (id, codgru, codpro, nompro, numfab, unipro, preven, precom, "
            "precus, precus2, ativo, nommar, estatu) values (" +
            std::to_string(id) + ", '" + codgru + "', '" + codpro + "', " + nompro +
            ", 'F1', 'UN', " + preven + ", 1, 2, 3, " + ativo + ", " + nommar + ", 7)");
    }

    static json::array lista(const std::string& texto) {
        // A value-returning function cannot use ASSERT, so an empty answer is recorded here and
        // the parser then throws on it, which ends the test.
        EXPECT_FALSE(texto.empty());
        return json::parse(texto).as_array();
    }
    // Boost.JSON iterates an object in insertion order, so comparing this vector checks the order
    // of the columns as well as their names.
    static std::vector<std::string> chaves(const json::value& v) {
        std::vector<std::string> out;
        for (const auto& m : v.as_object()) out.emplace_back(m.key());
        return out;
    }
    // A set drops order and repeats, so callers compare which products came back and need a
    // separate size check when the number of rows matters.
    static std::set<std::string> codpros(const std::string& texto) {
        std::set<std::string> out;
        // No rows means an empty text, which is not valid JSON and would make the parser throw.
        if (texto.empty()) return out;
        const json::value v = json::parse(texto);
        for (const auto& o : v.as_array()) {
            out.emplace(o.at("codpro").as_string().c_str());
        }
        return out;
    }
};

// Clients receive an empty text, not "[]", when there is nothing to list. The three reads share
// this rule, and the helpers above are built on it.
TEST_F(ProdutosService, EmptyStoreAnswersEmptyTextNeverBrackets) {
    EXPECT_EQ(TProdutosService::GetGrupos(), "");
    EXPECT_EQ(TProdutosService::GetProdutos(""), "");
    EXPECT_EQ(TProdutosService::ListarProdutos("", "", ""), "");
}

TEST_F(ProdutosService, GetGruposListsOnlySellableGroupsWithTheirColumns) {
    grupo("0001", "BEBIDAS", "S");
    grupo("0002", "INSUMOS", "N");
    grupo("0003", "PRATOS", "S");
    const auto a = lista(TProdutosService::GetGrupos());
    ASSERT_EQ(a.size(), 2u);
    // Collected into a set because the order of the groups is not part of what is checked.
    std::set<std::string> nomes;
    for (const auto& o : a) nomes.emplace(o.at("nomgru").as_string().c_str());
    EXPECT_EQ(nomes, (std::set<std::string>{"BEBIDAS", "PRATOS"}));
    EXPECT_EQ(chaves(a[0]),
              (std::vector<std::string>{"codgru", "nomgru", "sequencia", "comvista", "comprazo",
                                        "cfop", "venestzerado", "id", "imobilizado", "codpla",
                                        "codpladepreciacao", "codpladesp", "perdepreanual"}));
    grupo("0004", "", "N");
    // With the last sellable groups switched off, rows still exist but none qualifies, and the
    // answer must be as empty as for an empty table.
    sql("update arqgru set permitirvendapdvqdodav = 'N'");
    EXPECT_EQ(TProdutosService::GetGrupos(), "");
}

TEST_F(ProdutosService, GetProdutosBuildsDisplayTextsInTheStore) {
    produto(1, "0001", "000001", "'CAFÉ'", "'S'", "12.5");
    // Differs from the first product in being inactive, so the size of 1 below shows that an empty
    // filter still leaves inactive rows out.
    produto(2, "0001", "000002", "'INATIVO'", "'N'");
    const std::string texto = TProdutosService::GetProdutos("");
    const auto a = lista(texto);
    ASSERT_EQ(a.size(), 1u);
    const auto& o = a[0].as_object();
    EXPECT_EQ(chaves(o),
              (std::vector<std::string>{"numfab", "codgru", "codpro", "nompro", "unipro", "precom",
                                        "precus", "precus2", "id", "ativo", "prod", "marca",
                                        "estoque", "numerofab", "preco", "preven"}));
    EXPECT_EQ(o.at("nompro"), "CAFÉ");
    EXPECT_EQ(o.at("prod"), "Grupo: 0001 Produto: 000001");
    EXPECT_EQ(o.at("marca"), "Marca: ACME");
    EXPECT_EQ(o.at("estoque"), "Estoque: 7.000 UN: UN");  // estatu is numeric(15,3)
    EXPECT_EQ(o.at("numerofab"), "Nº.Fábrica: F1");
    EXPECT_EQ(o.at("preven").to_number<double>(), 12.5);
    // The store's pt_BR monetary locale formats the price.
    const std::string preco(o.at("preco").as_string());
    // Symbol and amount are looked up separately, so the padding between them may vary.
    EXPECT_NE(preco.find("R$"), std::string::npos) << preco;
    EXPECT_NE(preco.find("12,50"), std::string::npos) << preco;
    // The list text carries accented characters unescaped.
    EXPECT_NE(texto.find("\"numerofab\":\"Nº.Fábrica: F1\""), std::string::npos);
}

TEST_F(ProdutosService, NullOperandsMakeDisplayTextsNullAndBigPricesShowHashes) {
    // Written out by hand because produto() always fills numfab and estatu, and this case needs
    // both null.
    sql("insert into arqest (id, codgru, codpro, nompro, numfab, unipro, preven, ativo, nommar, "
        "estatu) values (1, '0001', '000001', 'X', null, 'UN', 150, 'S', null, null)");
    const auto a = lista(TProdutosService::GetProdutos(""));
    ASSERT_EQ(a.size(), 1u);
    const auto& o = a[0].as_object();
    // A null reaches only the text built on it: nommar, estatu and numfab blank out their own
    // texts, while prod, whose two codes are present, stays complete.
    EXPECT_TRUE(o.at("marca").is_null());
    EXPECT_TRUE(o.at("estoque").is_null());
    EXPECT_TRUE(o.at("numerofab").is_null());
    EXPECT_EQ(o.at("prod"), "Grupo: 0001 Produto: 000001");
    // The price has more digits than the display format holds, and PostgreSQL fills such a number
    // with hashes. The numeric preven beside it still carries 150.
    EXPECT_NE(std::string(o.at("preco").as_string()).find('#'), std::string::npos);
    EXPECT_EQ(o.at("preven").to_number<double>(), 150);
}

struct FiltroNoBanco {
    const char* filtro;
    std::set<std::string> codpros;
};

// Uses WithParamInterface because ProdutosService already derives from the gtest base;
// TestWithParam would bring in a second one.
class ProdutosFiltro : public ProdutosService, public testing::WithParamInterface<FiltroNoBanco> {
  protected:
    // Five products spread over two groups, with prices 5, 8.5, 20, 12 and 1. Product 4 has no
    // brand and product 5 is inactive, so it must be absent from every expected set even where its
    // values match.
    void SetUp() override {
        ProdutosService::SetUp();
        produto(1, "0001", "000001", "'CAFE'", "'S'", "5");
        produto(2, "0001", "000002", "'CAFE COM LEITE'", "'S'", "8.5");
        produto(3, "0002", "000003", "'D''AVILA'", "'S'", "20");
        produto(4, "0002", "000004", "'SUCO'", "'S'", "12", "null");
        produto(5, "0002", "000005", "'CAFE INATIVO'", "'N'", "1");
        sql("update arqest set datcad = '2023-06-30'");
        // Runs after the update of all rows, so products 3 and 5 end up with the later date. Only
        // 3 is active and can be returned for it.
        sql("update arqest set datcad = '2024-02-01' where id in (3, 5)");
    }
};

// SetUp runs again for each filter, so the cases do not depend on each other or on their order.
TEST_P(ProdutosFiltro, ReturnsTheRowsTheConditionSelects) {
    EXPECT_EQ(codpros(TProdutosService::GetProdutos(GetParam().filtro)), GetParam().codpros);
}

// "preven > 8" keeps 8.5, 20 and 12, hence products 2, 3 and 4. "codgru = 1" finds nothing because
// the text '1' differs from '0001'. "not (codgru = '0001') or id = 1" takes 3 and 4 from the first
// half and adds 1 from the second.
INSTANTIATE_TEST_SUITE_P(
    Banco, ProdutosFiltro,
    testing::Values(
        FiltroNoBanco{"", {"000001", "000002", "000003", "000004"}},
        FiltroNoBanco{"codgru = '0001'", {"000001", "000002"}},
        // A number meets a text column as text, a numeric column as a number.
        FiltroNoBanco{"codgru = 1", {}},
        FiltroNoBanco{"preven > 8", {"000002", "000003", "000004"}},
        FiltroNoBanco{"preven >= 8.5 and preven <= 12", {"000002", "000004"}},
        FiltroNoBanco{"preven < -1", {}},
        FiltroNoBanco{"NOMPRO LIKE 'CAFE%'", {"000001", "000002"}},
        FiltroNoBanco{"nompro not like 'CAFE%'", {"000003", "000004"}},
        FiltroNoBanco{"not (codgru = '0001') or id = 1", {"000001", "000003", "000004"}},
        FiltroNoBanco{"(codgru = '0001' or codgru = '0002') and preven > 10", {"000003", "000004"}},
        // Quotes in literals are data, never statement text.
        FiltroNoBanco{"nompro = 'D''AVILA'", {"000003"}},
        FiltroNoBanco{"nompro = 'x'' or ''1''=''1'", {}},
        FiltroNoBanco{"nompro = ''' or 1=1 --'", {}},
        FiltroNoBanco{"nompro = 'x''; delete from arqest; --'", {}},
        // The filter only narrows: inactive rows stay out even when an "or" matches them.
        FiltroNoBanco{"id = 5 or id = 1", {"000001"}},
        // A null brand never equals anything.
        FiltroNoBanco{"nommar <> 'ACME'", {}},
        // A text literal takes the type of the column it meets: a date here.
        FiltroNoBanco{"datcad >= '2024-01-01'", {"000003"}}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.filtro); });

TEST_F(ProdutosService, InjectionAttemptsLeaveTheStoreUntouched) {
    produto(1, "0001", "000001", "'CAFE'");
    // The statement sits inside the literal, so this is an ordinary search for a product with an
    // odd name, and it finds none.
    EXPECT_EQ(TProdutosService::GetProdutos("nompro = 'x''; delete from arqest; --'"), "");
    // Here the semicolon stands outside any literal, so the translator refuses the filter before
    // the store sees it.
    EXPECT_THROW(TProdutosService::GetProdutos("id = 1; delete from arqest"),
                 dz::services::FiltroInvalido);
    EXPECT_EQ(pg().value(db_, "select count(*) from arqest"), "1");
}

TEST_F(ProdutosService, FiltersTheStoreCannotCompareFailAsStoreErrors) {
    produto(1, "0001", "000001", "'CAFE'");
    // A text that is no number for a numeric column, like on a number: the store refuses.
    EXPECT_THROW(TProdutosService::GetProdutos("preven = 'abc'"), dz::StoreError);
    // Both filters are grammatical and pass the translator; the mismatch of types shows only when
    // PostgreSQL handles the statement, hence StoreError and not FiltroInvalido.
    EXPECT_THROW(TProdutosService::GetProdutos("preven like '1%'"), dz::StoreError);
}

// Catches the common base on purpose: code that knows only dz::Error must still be able to read
// the specific kind and the status.
TEST_F(ProdutosService, RefusedFilterFailsWithItsOwnKind) {
    try {
        TProdutosService::GetProdutos("senusu = 'x'");
        FAIL() << "accepted";
    } catch (const dz::Error& e) {
        EXPECT_EQ(e.kind(), "EFiltroInvalido");
        EXPECT_EQ(e.status(), 500);
    }
}

// Adds the data for the product search: more visible rows than one answer may hold, plus hidden
// ones that must never come back.
class ListarProdutos : public ProdutosService {
  protected:
    void SetUp() override {
        ProdutosService::SetUp();
        grupo("0005", "LANCHES", "S");
        grupo("0000", "SEM GRUPO", "S");
        grupo("0009", "OCULTO", "N");
        for (int i = 1; i <= 12; ++i) {
            const std::string n = std::to_string(i);
            // Pads the code to six digits, so 7 becomes "000007" and 12 becomes "000012". The
            // names count up without padding, which makes "BURGUER 1" match 1, 10, 11 and 12.
            produto(i, "0005", std::string(6 - n.size(), '0') + n,
                    "'X-BURGUER " + std::to_string(i) + "'");
        }
        // Shares code 000012 with a product of group 0005, so a lookup that ignored the group
        // would return two rows.
        produto(20, "0000", "000012", "'PRODUTO SEM GRUPO'");
        // Active, but in a group that is not sold; the next product is the reverse, inactive in a
        // group that is. Each tests one exclusion by itself.
        produto(21, "0009", "000021", "'X-BURGUER OCULTO'");
        produto(22, "0005", "000022", "'X-BURGUER INATIVO'", "'N'");
        produto(23, "0005", "000023", "'Pão de Queijo 100%'");
    }
    // The service expects the search name enciphered, so tests pass readable names through here
    // with the key installed in SetUp.
    static std::string cifrado(std::string_view nome) { return dz::data::CifrarTexto("C", nome); }
};

TEST_F(ListarProdutos, NeverMoreThanTenRows) {
    // Without a name or codes nothing narrows the search, and 14 visible products are cut to 10.
    // With the name, 12 match and the same limit applies.
    EXPECT_EQ(lista(TProdutosService::ListarProdutos("", "", "")).size(), 10u);
    EXPECT_EQ(lista(TProdutosService::ListarProdutos(cifrado("X-BURGUER"), "", "")).size(), 10u);
}

TEST_F(ListarProdutos, SearchesByTheDecipheredNameAlone) {
    // The codes point to the hidden group 0009 and to product 1. Had they been applied next to the
    // name, the answer would be empty.
    const auto a = lista(TProdutosService::ListarProdutos(cifrado("BURGUER 1"), "0009", "1"));
    // BURGUER 1, 10, 11, 12 of sellable groups; the codes are ignored.
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(chaves(a[0]), (std::vector<std::string>{"id", "codgru", "codpro", "nompro", "numfab",
                                                      "unipro", "preven", "nomgru"}));
    EXPECT_EQ(a[0].at("nomgru"), "LANCHES");
    // Mixed case and blanks inside the name survive deciphering, and the text is found in the
    // middle of "Pão de Queijo 100%".
    EXPECT_EQ(codpros(TProdutosService::ListarProdutos(cifrado("de Queijo"), "", "")),
              (std::set<std::string>{"000023"}));
    // Case-sensitive substring.
    EXPECT_EQ(TProdutosService::ListarProdutos(cifrado("burguer"), "", ""), "");
    // Inactive products and unsellable groups stay out.
    EXPECT_EQ(TProdutosService::ListarProdutos(cifrado("OCULTO"), "", ""), "");
    EXPECT_EQ(TProdutosService::ListarProdutos(cifrado("INATIVO"), "", ""), "");
}

TEST_F(ListarProdutos, PadsBothCodesAndComparesThemTogether) {
    // "5" is padded to 0005 and "12" to 000012, matching the widths used in the store. The product
    // of group 0000 with the same code stays out.
    EXPECT_EQ(codpros(TProdutosService::ListarProdutos("", "5", "12")),
              (std::set<std::string>{"000012"}));
    // An empty group code becomes 0000, so only that group's product 12 matches.
    const auto a = lista(TProdutosService::ListarProdutos("", "", "12"));
    // Size and group are both checked: one row shows that the codes were combined, and 0000 shows
    // which of the two products was taken.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].at("codgru"), "0000");
    // An empty product code becomes 000000.
    EXPECT_EQ(TProdutosService::ListarProdutos("", "5", ""), "");
    // Codes that are no numbers count as zero.
    EXPECT_EQ(TProdutosService::ListarProdutos("", "abc", "12"),
              TProdutosService::ListarProdutos("", "0", "12"));
}

TEST_F(ListarProdutos, UndecipherableNameEscapesAsAnError) {
    // A name that cannot be deciphered must not turn into an empty search, which would list
    // products as if no name had been given.
    for (const char* ruim : {"ZZ", "1", "AB", "0G12", "41'; --"}) {
        try {
            TProdutosService::ListarProdutos(ruim, "", "");
            ADD_FAILURE() << ruim << " was accepted";
        } catch (const dz::Error& e) {
            // Only the status is fixed, not the kind, so the five texts may fail for different
            // reasons. The text is added to the message because the loop shares one line.
            EXPECT_EQ(e.status(), 500) << ruim;
        }
    }
}

}  // namespace
