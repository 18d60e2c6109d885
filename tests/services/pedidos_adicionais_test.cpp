// Add-ons and preferences of items: catalogue lists, what an item carries,
// adding and removing them, and how add-ons move prices and totals.

#include <algorithm>
#include <vector>

#include "common/error.hpp"
#include "pedidos_fixture.hpp"

namespace dz::test {
namespace {

// Exercises add-ons and preferences of table items through TPedidosService, checking the answers
// against rows and prices read back by SQL. Each AdicionaisTest case starts from table 12 with
// item 100 on it, so the expected prices build on valbai 10, valtot 30 and a table total of 30.
// Single add-on changes move the item and the total together, while bulk removal and preferences
// leave prices alone. The last test uses the plain PedidosTest fixture and fills the catalogue
// tables itself.
class AdicionaisTest : public PedidosTest {
  protected:
    // The base SetUp has to run first, because opening the table and adding the item already write
    // to the store.
    void SetUp() override {
        PedidosTest::SetUp();
        abrir(12);
        adicionar(item(100, 12, 30, 3));  // valbai 10, valtot 30
    }
    // An empty text from the query becomes -1.0e9 in number, so a missing price fails the
    // comparison instead of passing as 0.
    double valbai(int id) {
        return number("select valbai from arqmesasitens where id = " + std::to_string(id));
    }
    double valtot(int id) {
        return number("select valtot from arqmesasitens where id = " + std::to_string(id));
    }
    // Inserts an add-on of item 100 directly, returning its row id.
    int adicional_gravado(int idadicionalitem, const char* valor) {
        // This insert bypasses the service, so valbai, valtot and the table total are not raised.
        // Use it where only the add-on row matters; removing such a row through the service would
        // still take its value off the item.
        return std::stoi(value(
            "insert into arqmesasadicionais (codmesa, iditemmesa, idadicionalitem, nompro, valor)"
            " values (12, 100, " +
            std::to_string(idadicionalitem) + ", 'BACON', " + valor + ") returning id"));
    }
};

TEST_F(AdicionaisTest, IncluirAdicionaisRaisesItemAndTableByTheValue) {
    // The add-on value travels in ten-thousandths, so 25000 means 2.5. It is added once to valbai
    // (10 to 12.5) and once to valtot (30 to 32.5), not multiplied by the quantity of 3.
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 100, 7, 25000)), kSucesso);
    EXPECT_DOUBLE_EQ(valbai(100), 12.5);
    EXPECT_DOUBLE_EQ(valtot(100), 32.5);
    EXPECT_DOUBLE_EQ(vrtotal(12), 32.5);
    EXPECT_EQ(value("select codmesa || '/' || iditemmesa || '/' || idadicionalitem || '/' || nompro"
                    " || '/' || valor from arqmesasadicionais"),
              "12/100/7/BORDA RECHEADA/2.5000");
    // Four decimals survive the round trip.
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 100, 8, 12345)), kSucesso);
    EXPECT_EQ(value("select valor from arqmesasadicionais where idadicionalitem = 8"), "1.2345");
    // 32.5 plus 1.2345 gives 33.7345; rounding to cents anywhere on the way would show here.
    EXPECT_DOUBLE_EQ(vrtotal(12), 33.7345);
    // A later recomputation of the total keeps the add-ons, which live in valtot.
    adicionar(item(101, 12, 1));
    // Adding an item worth 1 recomputes the total from the items' valtot: 33.7345 + 1 = 34.7345.
    EXPECT_DOUBLE_EQ(vrtotal(12), 34.7345);
}

TEST_F(AdicionaisTest, ExcluirAdicionalItemMesaTakesTheValueOffOncePerRemovedRow) {
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 100, 7, 25000)), kSucesso);
    const int id = std::stoi(value("select id from arqmesasadicionais"));

    // Removal takes the value as a plain number, 2.5, not in ten-thousandths as on adding, and the
    // table as text.
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(100, id, 2.5, "12"), kSucesso);
    EXPECT_EQ(count("arqmesasadicionais"), 0);
    EXPECT_DOUBLE_EQ(valbai(100), 10);
    EXPECT_DOUBLE_EQ(valtot(100), 30);
    EXPECT_DOUBLE_EQ(vrtotal(12), 30);

    // Again: the row is gone, nothing is taken off.
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(100, id, 2.5, "12"), kSucesso);
    // The value comes off only together with a deleted row. Subtracting on every call would leave
    // valtot at 27.5 here.
    EXPECT_DOUBLE_EQ(valtot(100), 30);
    EXPECT_DOUBLE_EQ(vrtotal(12), 30);
}

// The table total is the sum of its active items: add-on changes on a
// cancelled or missing item move that item's prices but never the total.
TEST_F(AdicionaisTest, AddOnsOfCancelledOrMissingItemsLeaveTheTableTotal) {
    adicionar(item(101, 12, 5));
    // Cancelling item 101 takes its 5 out of the total, from 35 back to 30, but keeps its row, so
    // later add-ons can still change its prices.
    ASSERT_EQ(TPedidosService::ExcluirItem(12, 101), kSucesso);
    ASSERT_DOUBLE_EQ(vrtotal(12), 30);

    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 101, 7, 25000)), kSucesso);
    // The cancelled item's own price still moves, 5 + 2.5 = 7.5, while the total stays at 30.
    EXPECT_DOUBLE_EQ(valtot(101), 7.5);
    // Item 999 does not exist, yet the call succeeds; the total must not be raised just because an
    // add-on arrived.
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 999, 7, 25000)), kSucesso);
    EXPECT_DOUBLE_EQ(vrtotal(12), 30);
    EXPECT_DOUBLE_EQ(vrtotal(12), soma_ativos(12));

    const int id = std::stoi(value("select id from arqmesasadicionais where iditemmesa = 101"));
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(101, id, 2.5, "12"), kSucesso);
    EXPECT_DOUBLE_EQ(valtot(101), 5);
    EXPECT_DOUBLE_EQ(vrtotal(12), 30);
    EXPECT_DOUBLE_EQ(vrtotal(12), soma_ativos(12));
}

// The add-on row id must belong to the item named with it.
TEST_F(AdicionaisTest, ExcluirAdicionalItemMesaOfAnotherItemRemovesNothing) {
    const int id = adicional_gravado(7, "2.5");
    const std::string antes = retrato();
    // The row belongs to item 100 but the call names 101. The answer is still success, and the
    // snapshot shows that neither the add-on row nor any price or total moved.
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(101, id, 2.5, "12"), kSucesso);
    EXPECT_EQ(retrato(), antes);
}

TEST_F(AdicionaisTest, ExcluirAdicionalItemMesaGuardsNeedNoStore) {
    const int id = adicional_gravado(7, "2.5");
    pg().use_store("banco_que_nao_existe");  // any store access would throw
    // Zero or negative ids are answered with the error text before the store is used. Moving these
    // guards behind the first query would make this test fail.
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(0, id, 2.5, "12"), kErro);
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(100, 0, 2.5, "12"), kErro);
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(-5, -5, 2.5, "12"), kErro);
    // The real store has to be selected again before count, which queries it.
    pg().use_store(db_);
    EXPECT_EQ(count("arqmesasadicionais"), 1);
}

// A table text that is no integer fails inside the transaction: the removal is undone.
TEST_F(AdicionaisTest, ExcluirAdicionalItemMesaWithABadTableRollsBack) {
    const int id = adicional_gravado(7, "2.5");
    const std::string antes = retrato();
    // The item and the add-on row are valid, so only the table text can cause the failure. The
    // last text is all digits but exceeds the 32-bit integer range.
    for (const char* mesa :
         {"", "12a", "1.5", "12'; delete from arqmesasadicionais; --", "99999999999"}) {
        EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(100, id, 2.5, mesa), kErro) << mesa;
        EXPECT_EQ(retrato(), antes) << mesa;
    }
}

TEST_F(AdicionaisTest, ExcluirAdicionaisMesaRemovesEveryAddOnAndKeepsPrices) {
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 100, 7, 25000)), kSucesso);
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 100, 8, 10000)), kSucesso);
    // Item 101 was never added to the table, but its add-on is stored all the same and serves as
    // the row that must survive the removal for item 100.
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 101, 8, 10000)), kSucesso);
    // Taken after the additions: valtot is 30 + 2.5 + 1 = 33.5, and the total matches it because
    // the add-on of the missing item 101 does not count.
    const double valtot_antes = valtot(100);
    const double total_antes = vrtotal(12);

    EXPECT_EQ(TPedidosService::ExcluirAdicionaisMesa(0, 100), kErro);
    EXPECT_EQ(TPedidosService::ExcluirAdicionaisMesa(-1, 100), kErro);
    EXPECT_EQ(count("arqmesasadicionais"), 3);

    EXPECT_EQ(TPedidosService::ExcluirAdicionaisMesa(12, 100), kSucesso);
    EXPECT_EQ(count("arqmesasadicionais"), 1);
    EXPECT_EQ(count("arqmesasadicionais where iditemmesa = 101"), 1);
    // Unlike ExcluirAdicionalItemMesa, this removal deletes rows only. The item keeps 33.5
    // although its add-ons are gone, so a caller cannot use it to lower a price.
    EXPECT_DOUBLE_EQ(valtot(100), valtot_antes);
    EXPECT_DOUBLE_EQ(vrtotal(12), total_antes);
    // Item 0 is not refused; it just matches nothing.
    EXPECT_EQ(TPedidosService::ExcluirAdicionaisMesa(12, 0), kSucesso);
    EXPECT_EQ(count("arqmesasadicionais"), 1);
}

TEST_F(AdicionaisTest, PreferencesAreAddedAndRemovedWithoutTouchingTotals) {
    const std::string texto = "sem \"sal\" / O'Neil";
    EXPECT_EQ(TPedidosService::IncluirPreferencias(preferencia(12, 100, 3, texto)), kSucesso);
    // The same preference may be stored twice on one item; the second call adds a row and does not
    // replace the first text.
    EXPECT_EQ(TPedidosService::IncluirPreferencias(preferencia(12, 100, 3, "de novo")), kSucesso);
    EXPECT_EQ(TPedidosService::IncluirPreferencias(preferencia(12, 100, 4, "bem passado")),
              kSucesso);
    EXPECT_EQ(TPedidosService::IncluirPreferencias(preferencia(12, 101, 3, "outro item")),
              kSucesso);
    EXPECT_EQ(value("select descricao from arqmesaspreferencias order by id limit 1"), texto);
    EXPECT_DOUBLE_EQ(vrtotal(12), 30);

    // Too long for the column: refused, nothing written.
    EXPECT_EQ(TPedidosService::IncluirPreferencias(preferencia(12, 100, 5, std::string(61, 'x'))),
              kErro);
    // Two rows of preference 3 and one of preference 4 on item 100, plus one on item 101, make
    // four; the refused text adds none.
    EXPECT_EQ(count("arqmesaspreferencias"), 4);

    EXPECT_EQ(TPedidosService::ExcluirPreferenciaItemMesa(0, 3), kErro);
    EXPECT_EQ(TPedidosService::ExcluirPreferenciaItemMesa(100, 0), kErro);
    EXPECT_EQ(count("arqmesaspreferencias"), 4);
    // Every row of that catalogue preference on the item goes, however many.
    EXPECT_EQ(TPedidosService::ExcluirPreferenciaItemMesa(100, 3), kSucesso);
    // Both rows of preference 3 on item 100 are gone. Preference 4 on that item and preference 3
    // on item 101 remain, so the match needs both ids.
    EXPECT_EQ(value("select string_agg(idpreferenciaitem || '@' || iditemmesa, ',' order by id)"
                    " from arqmesaspreferencias"),
              "4@100,3@101");

    EXPECT_EQ(TPedidosService::ExcluirPreferenciasMesa(0, 100), kErro);
    EXPECT_EQ(count("arqmesaspreferencias"), 2);
    EXPECT_EQ(TPedidosService::ExcluirPreferenciasMesa(12, 100), kSucesso);
    EXPECT_EQ(value("select string_agg(iditemmesa::text, ',') from arqmesaspreferencias"), "101");
    EXPECT_DOUBLE_EQ(vrtotal(12), 30);
}

TEST_F(AdicionaisTest, RetornarQtdAdicionalCountsOneCatalogueAddOn) {
    // The arguments run table, catalogue add-on, item, whereas the adicional builder takes the
    // item second. The count is returned as quoted text, and no match gives "0" rather than an
    // empty answer.
    EXPECT_EQ(TPedidosService::RetornarQtdAdicional(12, 7, 100), R"({"qtd":"0"})");
    for (int n = 0; n < 3; ++n) adicional_gravado(7, "1");
    adicional_gravado(8, "1");
    EXPECT_EQ(TPedidosService::RetornarQtdAdicional(12, 7, 100), R"({"qtd":"3"})");
    EXPECT_EQ(TPedidosService::RetornarQtdAdicional(12, 8, 100), R"({"qtd":"1"})");
    // Changing only the table, and then only the item, brings the count of 3 down to 0, so both
    // take part in the match.
    EXPECT_EQ(TPedidosService::RetornarQtdAdicional(13, 7, 100), R"({"qtd":"0"})");
    EXPECT_EQ(TPedidosService::RetornarQtdAdicional(12, 7, 101), R"({"qtd":"0"})");
}

TEST_F(AdicionaisTest, ItemListsShowWhatTheItemCarries) {
    // An item that carries nothing yields an empty text, not an empty JSON array; callers have to
    // handle that before parsing.
    EXPECT_EQ(TPedidosService::GetAdicionaisItemMesa("12", 100), "");
    EXPECT_EQ(TPedidosService::GetPreferenciasItemMesa("12", 100), "");
    const int id = adicional_gravado(7, "2.5");
    EXPECT_EQ(TPedidosService::IncluirPreferencias(preferencia(12, 100, 3, "sem sal")), kSucesso);
    const std::string pid = value("select id from arqmesaspreferencias");

    EXPECT_EQ(
        TPedidosService::GetAdicionaisItemMesa("12", 100),
        "[{\"id\":" + std::to_string(id) +
            R"(,"codmesa":12,"iditemmesa":100,"idadicionalitem":7,"nompro":"BACON","valor":2.5}])");
    EXPECT_EQ(
        TPedidosService::GetPreferenciasItemMesa("12", 100),
        "[{\"id\":" + pid +
            R"(,"codmesa":12,"iditemmesa":100,"idpreferenciaitem":3,"descricao":"sem sal"}])");
    EXPECT_EQ(TPedidosService::GetAdicionaisItemMesa("13", 100), "");
    EXPECT_EQ(TPedidosService::GetPreferenciasItemMesa("12", 101), "");
    // These reads let ConvertError escape, whereas ExcluirAdicionalItemMesa answers a bad table
    // text with the error message.
    for (const char* mesa : {"", "12a", "x' or '1'='1"}) {
        EXPECT_THROW(TPedidosService::GetAdicionaisItemMesa(mesa, 100), ConvertError) << mesa;
        EXPECT_THROW(TPedidosService::GetPreferenciasItemMesa(mesa, 100), ConvertError) << mesa;
    }
}

TEST_F(PedidosTest, CatalogueListsCompareZeroPaddedCodes) {
    // Stored codes are padded to four digits for the group and six for the product, so "5" and
    // "12" must be looked up as 0005 and 000012. The preference stored under the unpadded codes
    // '5' and '12' is there to prove that the raw arguments are not compared.
    sql("insert into arqadicionais (id, descricao) values (1, 'BORDAS'), (2, 'MOLHOS');"
        "insert into arqadicionaisitens (id, idadicional, nompro, valor) values"
        " (10, 1, 'CATUPIRY', 3.5), (11, 1, 'CHEDDAR', 4), (20, 2, 'BARBECUE', 1);"
        "insert into arqest (codgru, codpro, nompro, idadicional) values"
        " ('0005', '000012', 'PIZZA', 1), ('0005', '000013', 'CALZONE', 1),"
        " ('0006', '000012', 'LANCHE', 2), ('0007', '000001', 'SUCO', null);"
        "insert into arqpreferencias (codgru, codpro, descricao) values"
        " ('0005', '000012', 'SEM CEBOLA'), ('0005', '000013', 'BEM ASSADA'), ('5', '12', "
        "'NUNCA')");

    // The add-on item ids of a list, sorted (the store picks the row order).
    const auto ids = [](const std::string& lista) {
        std::vector<int> v;
        // The searched text is six characters long, so p + 6 lands on the number and stoi stops at
        // the comma after it. The ++p steps past the current hit; without it find would return the
        // same place forever.
        for (std::size_t p = 0; (p = lista.find("{\"id\":", p)) != std::string::npos; ++p) {
            v.push_back(std::stoi(lista.substr(p + 6)));
        }
        std::sort(v.begin(), v.end());
        std::string out;
        for (int i : v) out += std::to_string(i) + ' ';
        return out;
    };
    const std::string grupo5 = TPedidosService::GetAdicionais("5", "12");
    EXPECT_EQ(ids(grupo5), "10 11 ");
    // Every column of the add-on items, and only those.
    EXPECT_NE(
        grupo5.find(R"({"id":10,"idadicional":1,"nompro":"CATUPIRY","valor":3.5,"ativo":"S"})"),
        std::string::npos)
        << grupo5;
    // One row per selected product of the group.
    EXPECT_EQ(ids(TPedidosService::GetAdicionais("0005", "")), "10 10 11 11 ");
    // An empty code means no filter on that column. Product 000012 exists in groups 0005 and 0006,
    // which bring items 10 and 11 from the first and 20 from the second.
    EXPECT_EQ(ids(TPedidosService::GetAdicionais("", "12")), "10 11 20 ");
    EXPECT_EQ(ids(TPedidosService::GetAdicionais("", "")), "10 10 11 11 20 ");
    // SUCO exists under these codes, but its idadicional is null, so it brings no add-on items.
    EXPECT_EQ(TPedidosService::GetAdicionais("7", "1"), "");
    EXPECT_EQ(TPedidosService::GetAdicionais("5' or '1'='1", ""), "");  // counts as 0 → "0000"

    const std::string prefs = TPedidosService::GetPreferencias("5", "12");
    EXPECT_NE(prefs.find(R"("codgru":"0005","codpro":"000012","descricao":"SEM CEBOLA")"),
              std::string::npos)
        << prefs;
    EXPECT_EQ(prefs.find("NUNCA"), std::string::npos) << prefs;
    EXPECT_EQ(prefs.find("BEM ASSADA"), std::string::npos) << prefs;
    // Empty codes do not act as a wildcard here, unlike in GetAdicionais: preferences are stored,
    // yet none is returned.
    EXPECT_EQ(TPedidosService::GetPreferencias("", ""), "");
}

}  // namespace
}  // namespace dz::test
