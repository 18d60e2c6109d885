// Items of a table and the table total; a refused statement rolls everything back.

#include <functional>
#include <regex>
#include <vector>

#include "common/error.hpp"
#include "pedidos_fixture.hpp"

namespace dz::test {
namespace {

// Follows items of a table through adding, editing, cancelling, marking as printed and listing,
// and checks the table total after the changes. The tests write through TPedidosService and read
// the rows back with SQL, or compare a whole snapshot taken before and after when nothing may
// change. The total is recomputed from the active items of the table named in the call, so
// cancelled rows stay stored but stop counting. Writes that match no row still answer success,
// while a statement refused by the store must undo the whole operation.
TEST_F(PedidosTest, TotalsFollowAddEditAndCancel) {
    abrir(12);
    adicionar(item(1, 12, 10));
    adicionar(item(2, 12, 5.5));
    EXPECT_DOUBLE_EQ(vrtotal(12), 15.5);

    model::TMesasItens editado;
    editado.idlan = 2;  // the row id travels in idlan here
    editado.codmesa = 12;
    editado.qtdpro = 2;
    editado.valtot = 11;
    editado.obs = "bem passado";
    EXPECT_EQ(TPedidosService::EditarItem(editado), kSucesso);
    // The edit replaces the item's 5.5 with 11 instead of adding to it: 10 + 11 = 21.
    EXPECT_DOUBLE_EQ(vrtotal(12), 21);

    EXPECT_EQ(TPedidosService::ExcluirItem(12, 1), kSucesso);
    EXPECT_DOUBLE_EQ(vrtotal(12), 11);
    EXPECT_EQ(TPedidosService::ExcluirItem(12, 2), kSucesso);
    // With no active item left, a plain SQL sum would be null. The total must be stored as 0, so
    // null is tested separately.
    EXPECT_EQ(value("select vrtotal is not null and vrtotal = 0 from arqmesas"), "t");
    // Cancelled rows stay, marked.
    EXPECT_EQ(value("select string_agg(sitlan, '' order by id) from arqmesasitens"), "CC");
}

TEST_F(PedidosTest, AddItemWritesTheItemRow) {
    abrir(12);
    auto i = item(100, 12, 30, 3);
    // The name is cut to 50 characters, which removes all six accented letters and five of the x.
    i.nompro = std::string(55, 'x') + "ãããããã";  // 61 characters, 67 bytes
    i.sitlan = "C";                              // ignored: a new item is active
    i.impresso = "S";                            // ignored: the store's default
    i.idlan = 77;                                // ignored
    adicionar(i);

    // The rows come back as optional texts, which lets the checks below tell a null idlan from an
    // empty one.
    const auto rows = pg().rows(
        db_,
        "select id, codmesa, codgru, codpro, nompro, qtdpro, numfab, valbai, valtot, sitlan,"
        " codven, nomven, horite, unipro, to_char(databe,'YYYY-MM-DD'), preven, obs, impresso, "
        "idlan"
        " from arqmesasitens");
    ASSERT_EQ(rows.size(), 1U);
    const auto& r = rows[0];
    EXPECT_EQ(r[0], "100");
    EXPECT_EQ(r[1], "12");
    EXPECT_EQ(r[2], "0001");
    EXPECT_EQ(r[3], "000010");
    EXPECT_EQ(r[4], std::string(50, 'x'));
    EXPECT_DOUBLE_EQ(std::stod(r[5].value()), 3);
    EXPECT_EQ(r[6], "FAB1");
    EXPECT_DOUBLE_EQ(std::stod(r[7].value()), 10);
    EXPECT_DOUBLE_EQ(std::stod(r[8].value()), 30);
    EXPECT_EQ(r[9], "V");
    EXPECT_EQ(r[10], "005");
    EXPECT_EQ(r[11], "ANA");
    ASSERT_TRUE(r[12].has_value());
    EXPECT_TRUE(std::regex_match(*r[12], std::regex(R"(\d\d:\d\d:\d\d)"))) << *r[12];
    EXPECT_EQ(r[13], "UN");
    EXPECT_EQ(r[14], hoje_iso());
    EXPECT_DOUBLE_EQ(std::stod(r[15].value()), 10);
    EXPECT_EQ(r[16], "sem cebola");
    EXPECT_EQ(r[17], "N");
    EXPECT_FALSE(r[18].has_value());

    // The cut counts characters, not bytes.
    auto j = item(101, 12, 1);
    // This name has 51 characters, so only the last one goes. A cut at 50 bytes would also lose
    // the ã, since ç alone fills bytes 49 and 50.
    j.nompro = std::string(48, 'y') + "çãõ";
    adicionar(j);
    EXPECT_EQ(value("select nompro from arqmesasitens where id = 101"),
              std::string(48, 'y') + "çã");
}

TEST_F(PedidosTest, AddItemWithATakenIdChangesNothing) {
    abrir(12);
    adicionar(item(1, 12, 10));
    const std::string antes = retrato();
    // The second item is worth 99 instead of 10, so overwriting the first one, or recomputing the
    // total with it, would show in the snapshot.
    EXPECT_EQ(TPedidosService::AddItem(item(1, 12, 99)), kErro);
    EXPECT_EQ(retrato(), antes);
}

// The store refuses the table update, the last statement of each operation:
// everything the operation did before it is rolled back.
TEST_F(PedidosTest, RefusedTableUpdateRollsBackTheWholeOperation) {
    abrir(12);
    adicionar(item(1, 12, 10));
    // The fixed id 500 lets the removal case below name the row. Because SQL writes it directly,
    // item 1 still costs 10 and the table total stays 10.
    sql("insert into arqmesasadicionais (id, codmesa, iditemmesa, idadicionalitem, nompro, valor)"
        " values (500, 12, 1, 7, 'BACON', 2.5)");
    // The trigger blocks only updates of arqmesas. Changes to items and add-ons still go through
    // first, so there is something to roll back when the total is written.
    sql("create function recusar() returns trigger language plpgsql as"
        " $$ begin raise exception 'total recusado'; end $$;"
        " create trigger recusar_total before update on arqmesas"
        " for each row execute function recusar()");
    // Taken after the setup, so the add-on row 500 counts as part of the state that must be kept.
    const std::string antes = retrato();

    model::TMesasItens editado;
    editado.idlan = 1;
    editado.codmesa = 12;
    editado.qtdpro = 4;
    editado.valtot = 40;
    struct Caso {
        const char* nome;
        std::function<std::string()> chamar;
    };
    // The calls are stored as functions so that each one runs inside the loop, next to its own
    // check. Apart from the new item 2, they aim at rows that exist, so they have real changes to
    // undo.
    const std::vector<Caso> kCasos = {
        {"AddItem", [] { return TPedidosService::AddItem(item(2, 12, 7)); }},
        {"EditarItem", [&] { return TPedidosService::EditarItem(editado); }},
        {"ExcluirItem", [] { return TPedidosService::ExcluirItem(12, 1); }},
        {"IncluirAdicionais",
         [] { return TPedidosService::IncluirAdicionais(adicional(12, 1, 7, 25000)); }},
        {"ExcluirAdicionalItemMesa",
         [] { return TPedidosService::ExcluirAdicionalItemMesa(1, 500, 2.5, "12"); }},
    };
    for (const auto& c : kCasos) {
        EXPECT_EQ(c.chamar(), kErro) << c.nome;
        // Each case is compared with the same first snapshot, so leftovers of one operation would
        // also fail the cases after it.
        EXPECT_EQ(retrato(), antes) << c.nome;
    }
    // The same operations go through once the store accepts the update again.
    sql("drop trigger recusar_total on arqmesas");
    // Id 2 is free because the failed attempt was rolled back. The new total is 10 + 7 = 17.
    EXPECT_EQ(TPedidosService::AddItem(item(2, 12, 7)), kSucesso);
    EXPECT_DOUBLE_EQ(vrtotal(12), 17);
}

TEST_F(PedidosTest, EditarItemChangesOnlyQuantityTotalAndNote) {
    abrir(12);
    adicionar(item(1, 12, 10));
    // Starts from a full item and then changes fields the edit must ignore: the name, the unit
    // price and the cancelled mark. Only qtdpro, valtot and obs may reach the row.
    model::TMesasItens e = item(1, 12, 0);
    e.idlan = 1;
    e.qtdpro = 2;
    e.valtot = 20;
    e.obs = "O'Neil \"sem\" sal";
    e.nompro = "OUTRO NOME";
    e.valbai = 999;
    e.sitlan = "C";
    EXPECT_EQ(TPedidosService::EditarItem(e), kSucesso);
    // The casts to float8 drop trailing zeros, so the numbers read 2, 20 and 10 whatever the scale
    // of the columns.
    EXPECT_EQ(value("select qtdpro::float8 || '/' || valtot::float8 || '/' || obs || '/' || nompro"
                    " || '/' || valbai::float8 || '/' || sitlan from arqmesasitens"),
              "2/20/O'Neil \"sem\" sal/PIZZA CALABRESA/10/V");
    EXPECT_DOUBLE_EQ(vrtotal(12), 20);
}

// The row id travels in idlan: a body with the id only in `id` matches nothing.
TEST_F(PedidosTest, EditarItemWithoutIdlanChangesNothing) {
    abrir(12);
    adicionar(item(1, 12, 10));
    const std::string antes = retrato();
    model::TMesasItens e = item(1, 12, 50);
    e.idlan = 0;
    // Success here does not mean that a row was changed; the caller gets the same answer when the
    // id matches nothing.
    EXPECT_EQ(TPedidosService::EditarItem(e), kSucesso);
    EXPECT_EQ(retrato(), antes);
}

TEST_F(PedidosTest, ExcluirItemRecomputesTheTableItIsGiven) {
    abrir(5);
    abrir(7);
    adicionar(item(1, 5, 10));
    adicionar(item(2, 7, 3));
    // Item 1 belongs to table 5, but the call names table 7. The item is found by its id alone and
    // cancelled, while the total is recomputed only for table 7, which stays at 3.
    EXPECT_EQ(TPedidosService::ExcluirItem(7, 1), kSucesso);
    EXPECT_EQ(value("select sitlan from arqmesasitens where id = 1"), "C");
    EXPECT_DOUBLE_EQ(vrtotal(5), 10);  // left as it was
    EXPECT_DOUBLE_EQ(vrtotal(7), 3);
}

TEST_F(PedidosTest, WritesOnIdsThatMatchNothingStillSucceed) {
    abrir(12);
    adicionar(item(1, 12, 10));
    const std::string antes = retrato();
    // Unknown, zero and negative ids are not refused in these two operations, unlike in the add-on
    // removals; they simply match no row.
    EXPECT_EQ(TPedidosService::ExcluirItem(12, 999), kSucesso);
    EXPECT_EQ(TPedidosService::ExcluirItem(12, -1), kSucesso);
    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(999), kSucesso);
    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(0), kSucesso);
    EXPECT_EQ(retrato(), antes);
    // A table without a row gets no total, and that is no failure.
    EXPECT_EQ(TPedidosService::AddItem(item(2, 99, 4)), kSucesso);
    EXPECT_EQ(count("arqmesas where codmesa = 99"), 0);
}

TEST_F(PedidosTest, MarcarItemMesaComoImpressoMarksOneItem) {
    abrir(12);
    adicionar(item(1, 12, 10));
    adicionar(item(2, 12, 10));
    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(2), kSucesso);
    // Item 1 keeps the default N, which shows that the mark is set by item id and not for the
    // whole table.
    EXPECT_EQ(value("select string_agg(impresso, '' order by id) from arqmesasitens"), "NS");
    EXPECT_DOUBLE_EQ(vrtotal(12), 20);
}

TEST_F(PedidosTest, GetItensMesaListsActiveItemsWithDisplayTexts) {
    EXPECT_EQ(TPedidosService::GetItensMesa("12"), "");
    sql("insert into arqgru (codgru, nomgru) values ('0001', 'PIZZAS')");
    abrir(12);
    auto i = item(1, 12, 12, 3);  // unit price 4
    i.obs = "a/b \"c\"";
    adicionar(i);
    adicionar(item(2, 12, 5));
    EXPECT_EQ(TPedidosService::ExcluirItem(12, 2), kSucesso);
    // Group 0099 has no row in arqgru, so this active item is expected to be left out. Item 2 is
    // cancelled and item 4 sits on another table, which leaves item 1 alone in the list.
    auto sem_grupo = item(3, 12, 1);
    sem_grupo.codgru = "0099";
    adicionar(sem_grupo);
    adicionar(item(4, 13, 1));

    const std::string lista = TPedidosService::GetItensMesa("12");
    // The store formats the expected prices itself, because the currency sign and the separators
    // in this picture depend on its locale.
    const std::string preco = value("select to_char(4::numeric(15,4), 'LG990D99')");
    const std::string total = value("select to_char(12::numeric(15,4), 'LG990D99')");
    // Quantities and prices appear twice, as display text and as plain JSON numbers: 3.0000
    // against 3, for example. The slash in obs is expected as \/ and the null idlan as a bare
    // null.
    const std::string esperado =
        R"([{"det02":"Garço: 005-ANA","titulo":"Produto: PIZZA CALABRESA","det01":"Qtd.: 3.0000     Preço: )" +
        preco + R"(","det03":"Total: )" + total +
        R"(","sitlan":"V","valtot":12,"qtdpro":3,"codmesa":12,"codgru":"0001","nomgru":"PIZZAS",)"
        R"("codpro":"000010","nompro":"PIZZA CALABRESA","unipro":"UN","numfab":"FAB1","valbai":4,)"
        R"("obs":"a\/b \"c\"","idlan":null,"id":1,"impresso":"Impresso: Não"}])";
    EXPECT_EQ(lista, esperado);

    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(1), kSucesso);
    // One null part makes the whole seller text null, even though nomven still holds ANA; the item
    // itself stays in the list.
    sql("update arqmesasitens set codven = null where id = 1");
    const std::string depois = TPedidosService::GetItensMesa("12");
    EXPECT_NE(depois.find(R"("det02":null)"), std::string::npos) << depois;
    EXPECT_NE(depois.find(R"("impresso":"Impresso: Sim")"), std::string::npos) << depois;
    // A unit price too wide for the picture shows "#" marks, the number stays.
    sql("update arqmesasitens set valbai = 1234.5 where id = 1");
    // The picture has room for three digits before the decimal mark, and 1234.5 needs four.
    const std::string largo = TPedidosService::GetItensMesa("12");
    EXPECT_NE(largo.find("Preço: " + value("select to_char(1234.5::numeric(15,4), 'LG990D99')")),
              std::string::npos)
        << largo;
    EXPECT_NE(largo.find('#'), std::string::npos) << largo;
    EXPECT_NE(largo.find(R"("valbai":1234.5)"), std::string::npos) << largo;
}

TEST_F(PedidosTest, GetItensMesaWithANonIntegerTableEscapes) {
    // Even "1.0" and a quoted '1' are refused, so the text must be a plain integer. The last value
    // is too large for 32 bits and throws as well, instead of wrapping to another table.
    for (const char* mesa : {"", "12a", "1.0", "'1'", "99999999999"}) {
        EXPECT_THROW(TPedidosService::GetItensMesa(mesa), ConvertError) << mesa;
    }
}

}  // namespace
}  // namespace dz::test
