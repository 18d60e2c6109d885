// Items of a table and the table total; a refused statement rolls everything back.

#include <functional>
#include <limits>
#include <regex>
#include <vector>

#include "common/error.hpp"
#include "pedidos_fixture.hpp"

namespace dz::test {
namespace {

// Drives the TPedidosService calls that add, edit, cancel, mark and list items against a
// PostgreSQL store, and checks both the answer text and the rows left behind. Most cases open a
// table, add items, keep a snapshot from retrato(), make the call and compare. The thread running
// through them is that vrtotal follows the items still active: here 10 + 5.5 = 15.5, then 21 after
// an edit, 11 after one cancel and 0 after the last. kErro must come with an unchanged snapshot,
// while kSucesso alone does not prove that a row was touched.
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
    // The new line total replaces the old one: 10 + 11 = 21. Adding it on top of the old 5.5 would
    // give 26.5.
    EXPECT_DOUBLE_EQ(vrtotal(12), 21);

    EXPECT_EQ(TPedidosService::ExcluirItem(12, 1), kSucesso);
    EXPECT_DOUBLE_EQ(vrtotal(12), 11);
    EXPECT_EQ(TPedidosService::ExcluirItem(12, 2), kSucesso);
    // In SQL a sum over no rows is null, so the query asks for a real zero once the last active
    // item is cancelled. The store answers a true boolean as the text "t".
    EXPECT_EQ(value("select vrtotal is not null and vrtotal = 0 from arqmesas"), "t");
    // Cancelled rows stay, marked.
    EXPECT_EQ(value("select string_agg(sitlan, '' order by id) from arqmesasitens"), "CC");
}

// Reads the row back column by column to separate what the caller decides from what it cannot:
// sitlan, impresso and idlan are sent with values that must not reach the store.
TEST_F(PedidosTest, AddItemWritesTheItemRow) {
    abrir(12);
    auto i = item(100, 12, 30, 3);
    i.nompro = std::string(55, 'x') + "ãããããã";  // 61 characters, 67 bytes
    i.sitlan = "C";                              // ignored: a new item is active
    i.impresso = "S";                            // ignored: the store's default
    i.idlan = 77;                                // ignored
    adicionar(i);

    const auto rows = pg().rows(
        db_,
        "select id, codmesa, codgru, codpro, nompro, qtdpro, numfab, valbai, valtot, sitlan,"
        " codven, nomven, horite, unipro, to_char(databe,'YYYY-MM-DD'), preven, obs, impresso, "
        "idlan"
        " from arqmesasitens");
    // Stops the test here if the row is missing, since rows[0] below would then read past the end.
    ASSERT_EQ(rows.size(), 1U);
    const auto& r = rows[0];
    EXPECT_EQ(r[0], "100");
    EXPECT_EQ(r[1], "12");
    EXPECT_EQ(r[2], "0001");
    EXPECT_EQ(r[3], "000010");
    EXPECT_EQ(r[4], std::string(50, 'x'));
    // Amounts are compared as numbers, so trailing zeros in the store's text do not matter.
    // value() throws on a null column, which fails the test as well.
    EXPECT_DOUBLE_EQ(std::stod(r[5].value()), 3);
    EXPECT_EQ(r[6], "FAB1");
    EXPECT_DOUBLE_EQ(std::stod(r[7].value()), 10);
    EXPECT_DOUBLE_EQ(std::stod(r[8].value()), 30);
    EXPECT_EQ(r[9], "V");
    EXPECT_EQ(r[10], "005");
    EXPECT_EQ(r[11], "ANA");
    // The assertion must come before the dereferences of r[12] on the next line, which are
    // undefined on an empty optional.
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
    // 48 + 3 = 51 characters but 54 bytes. Cutting at 50 characters keeps "çã", whereas cutting at
    // 50 bytes would keep only "ç".
    j.nompro = std::string(48, 'y') + "çãõ";
    adicionar(j);
    EXPECT_EQ(value("select nompro from arqmesasitens where id = 101"),
              std::string(48, 'y') + "çã");
}

TEST_F(PedidosTest, AddItemWithATakenIdChangesNothing) {
    abrir(12);
    adicionar(item(1, 12, 10));
    const std::string antes = retrato();
    // The repeated id carries 99 instead of 10, so a row overwritten or added would pull the table
    // total away from 10.
    EXPECT_EQ(TPedidosService::AddItem(item(1, 12, 99)), kErro);
    EXPECT_EQ(retrato(), antes);
}

// The store refuses the table update, the last statement of each operation:
// everything the operation did before it is rolled back.
TEST_F(PedidosTest, RefusedTableUpdateRollsBackTheWholeOperation) {
    abrir(12);
    adicionar(item(1, 12, 10));
    // Written straight to the store so that ExcluirAdicionalItemMesa has add-on 500 on item 1 to
    // remove.
    sql("insert into arqmesasadicionais (id, codmesa, iditemmesa, idadicionalitem, nompro, valor)"
        " values (500, 12, 1, 7, 'BACON', 2.5)");
    // The trigger has to come after the setup above, because adding an item updates the table
    // total too. It fires on updates of arqmesas alone, so the statements on the item and add-on
    // tables go through first and leave something to roll back.
    sql("create function recusar() returns trigger language plpgsql as"
        " $$ begin raise exception 'total recusado'; end $$;"
        " create trigger recusar_total before update on arqmesas"
        " for each row execute function recusar()");
    const std::string antes = retrato();

    model::TMesasItens editado;
    editado.idlan = 1;
    editado.codmesa = 12;
    editado.qtdpro = 4;
    editado.valtot = 40;
    // Wrapping each call in a std::function lets one loop hold operations with different arguments
    // to the same two checks.
    struct Caso {
        const char* nome;
        std::function<std::string()> chamar;
    };
    // The value given to adicional() is in ten-thousandths, so 25000 means 2.5. The EditarItem
    // case captures editado by reference, so that object must outlive the loop.
    const std::vector<Caso> kCasos = {
        {"AddItem", [] { return TPedidosService::AddItem(item(2, 12, 7)); }},
        {"EditarItem", [&] { return TPedidosService::EditarItem(editado); }},
        {"ExcluirItem", [] { return TPedidosService::ExcluirItem(12, 1); }},
        {"IncluirAdicionais",
         [] { return TPedidosService::IncluirAdicionais(adicional(12, 1, 7, 25000)); }},
        {"ExcluirAdicionalItemMesa",
         [] { return TPedidosService::ExcluirAdicionalItemMesa(1, 500, 2.5, "12"); }},
    };
    // The snapshot is taken once, so every case starts from the same state only if the one before
    // it rolled back completely.
    for (const auto& c : kCasos) {
        EXPECT_EQ(c.chamar(), kErro) << c.nome;
        EXPECT_EQ(retrato(), antes) << c.nome;
    }
    // The same operations go through once the store accepts the update again.
    sql("drop trigger recusar_total on arqmesas");
    // Item 2 is tried again under the id refused in the loop. Had the first attempt left its row
    // behind, this would fail as a taken id; instead the total becomes 10 + 7 = 17.
    EXPECT_EQ(TPedidosService::AddItem(item(2, 12, 7)), kSucesso);
    EXPECT_DOUBLE_EQ(vrtotal(12), 17);
}

// The edit carries a different name, unit price and state as well, and these must be dropped
// without turning the call into a failure.
TEST_F(PedidosTest, EditarItemChangesOnlyQuantityTotalAndNote) {
    abrir(12);
    adicionar(item(1, 12, 10));
    model::TMesasItens e = item(1, 12, 0);
    e.idlan = 1;
    e.qtdpro = 2;
    e.valtot = 20;
    e.obs = "O'Neil \"sem\" sal";
    e.nompro = "OUTRO NOME";
    e.valbai = 999;
    e.sitlan = "C";
    EXPECT_EQ(TPedidosService::EditarItem(e), kSucesso);
    // Joins the six columns into one text to compare them at once; a null in any of them would
    // make the whole text null. The float8 casts remove trailing zeros, giving "2/20" and not the
    // numeric column's scale.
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
    // An update that matches no row counts as success, so only the snapshot shows that the total
    // of 50 was not written.
    EXPECT_EQ(TPedidosService::EditarItem(e), kSucesso);
    EXPECT_EQ(retrato(), antes);
}

// An item named with a table that is not its own: the answer is the one for
// an item that is not there, and neither the item nor either total moves.
TEST_F(PedidosTest, EditOrCancelUnderAnotherTableWritesNothing) {
    abrir(5);
    abrir(7);
    adicionar(item(1, 5, 10));
    adicionar(item(2, 7, 3));
    // A total the back office set: a recomputation of table 7 would overwrite it.
    sql("update arqmesas set vrtotal = 99 where codmesa = 7");
    const std::string antes = retrato();

    // Item 1 belongs to table 5 but is named under table 7, so the id exists and only the pair is
    // wrong.
    model::TMesasItens editado;
    editado.idlan = 1;
    editado.codmesa = 7;
    editado.qtdpro = 2;
    editado.valtot = 20;
    EXPECT_EQ(TPedidosService::EditarItem(editado), kSucesso);
    EXPECT_EQ(retrato(), antes);
    EXPECT_EQ(TPedidosService::ExcluirItem(7, 1), kSucesso);
    EXPECT_EQ(retrato(), antes);

    // Under its own table the same calls go through.
    editado.codmesa = 5;
    // Repeating the edit with nothing but the table changed shows that the mismatch alone stopped
    // it before.
    EXPECT_EQ(TPedidosService::EditarItem(editado), kSucesso);
    EXPECT_DOUBLE_EQ(vrtotal(5), 20);
    EXPECT_EQ(TPedidosService::ExcluirItem(5, 1), kSucesso);
    EXPECT_EQ(value("select sitlan from arqmesasitens where id = 1"), "C");
    EXPECT_DOUBLE_EQ(vrtotal(5), 0);
    // Still the 99 set by hand; recomputing table 7 from its only item would have given 3.
    EXPECT_DOUBLE_EQ(vrtotal(7), 99);
}

// No restaurant writes a negative, NaN or infinite quantity, price or total:
// each answers the failure text before any statement, whichever field holds it.
TEST_F(PedidosTest, NegativeOrNonFiniteValuesAreRefusedAndWriteNothing) {
    abrir(12);
    adicionar(item(1, 12, 10));
    adicionar(item(2, 12, 4));
    sql("insert into arqmesasadicionais (id, codmesa, iditemmesa, idadicionalitem, nompro, valor)"
        " values (500, 12, 1, 7, 'BACON', 2.5)");
    // 10 + 4 = 14. The add-on row was inserted directly, so its 2.5 is not part of the total.
    ASSERT_DOUBLE_EQ(vrtotal(12), 14);
    const std::string antes = retrato();

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Spoils a single field, picked by member pointer, of an otherwise acceptable item with a free
    // id, so a refusal can only be due to that field.
    const auto novo = [](double model::TMesasItens::*campo, double v) {
        auto i = item(3, 12, 5);
        i.*campo = v;
        return TPedidosService::AddItem(i);
    };
    // Does the same for an edit of the existing item 1 under its own table, so the call would find
    // its row if the value were accepted.
    const auto edicao = [](double model::TMesasItens::*campo, double v) {
        model::TMesasItens e;
        e.idlan = 1;
        e.codmesa = 12;
        e.qtdpro = 1;
        e.valtot = 10;
        e.*campo = v;
        return TPedidosService::EditarItem(e);
    };
    struct Caso {
        const char* nome;
        std::function<std::string()> chamar;
    };
    // NaN needs cases of its own because every ordered comparison with it is false, so a check
    // such as v < 0 lets it through; positive infinity passes a sign check too. The add-on value
    // -1 is -0.0001, the smallest negative step that adicional() can express.
    const std::vector<Caso> kCasos = {
        {"AddItem qtdpro -1", [&] { return novo(&model::TMesasItens::qtdpro, -1); }},
        {"AddItem valbai -0.01", [&] { return novo(&model::TMesasItens::valbai, -0.01); }},
        {"AddItem valtot -500", [&] { return novo(&model::TMesasItens::valtot, -500); }},
        {"AddItem preven -5", [&] { return novo(&model::TMesasItens::preven, -5); }},
        {"AddItem valtot NaN", [&] { return novo(&model::TMesasItens::valtot, kNaN); }},
        {"AddItem qtdpro inf", [&] { return novo(&model::TMesasItens::qtdpro, kInf); }},
        {"AddItem valbai -inf", [&] { return novo(&model::TMesasItens::valbai, -kInf); }},
        {"EditarItem valtot -500", [&] { return edicao(&model::TMesasItens::valtot, -500); }},
        {"EditarItem qtdpro -2", [&] { return edicao(&model::TMesasItens::qtdpro, -2); }},
        {"EditarItem valtot NaN", [&] { return edicao(&model::TMesasItens::valtot, kNaN); }},
        {"EditarItem qtdpro inf", [&] { return edicao(&model::TMesasItens::qtdpro, kInf); }},
        {"IncluirAdicionais valor -2.5",
         [] { return TPedidosService::IncluirAdicionais(adicional(12, 1, 7, -25000)); }},
        {"IncluirAdicionais valor -0.0001",
         [] { return TPedidosService::IncluirAdicionais(adicional(12, 1, 7, -1)); }},
        {"ExcluirAdicionalItemMesa pValor -2.5",
         [] { return TPedidosService::ExcluirAdicionalItemMesa(1, 500, -2.5, "12"); }},
        {"ExcluirAdicionalItemMesa pValor NaN",
         [&] { return TPedidosService::ExcluirAdicionalItemMesa(1, 500, kNaN, "12"); }},
        {"ExcluirAdicionalItemMesa pValor inf",
         [&] { return TPedidosService::ExcluirAdicionalItemMesa(1, 500, kInf, "12"); }},
        {"ExcluirAdicionalItemMesa pValor -inf",
         [&] { return TPedidosService::ExcluirAdicionalItemMesa(1, 500, -kInf, "12"); }},
    };
    // One snapshot serves all the cases, so a write that slipped through in one of them would also
    // fail those after it.
    for (const auto& c : kCasos) {
        EXPECT_EQ(c.chamar(), kErro) << c.nome;
        EXPECT_EQ(retrato(), antes) << c.nome;
    }
    EXPECT_DOUBLE_EQ(vrtotal(12), 14);
}

// Zero is a value: a courtesy item, a free add-on, an add-on taken off at no charge.
TEST_F(PedidosTest, ZeroQuantitiesPricesAndTotalsAreWritten) {
    abrir(12);
    adicionar(item(1, 12, 10));
    // The total of 0 comes from item(); both unit prices are then set to 0 explicitly, so every
    // amount on the row is zero.
    auto cortesia = item(2, 12, 0);
    cortesia.valbai = 0;
    cortesia.preven = 0;
    EXPECT_EQ(TPedidosService::AddItem(cortesia), kSucesso);
    EXPECT_EQ(count("arqmesasitens where id = 2 and valtot = 0 and valbai = 0"), 1);
    EXPECT_EQ(TPedidosService::IncluirAdicionais(adicional(12, 1, 7, 0)), kSucesso);
    // The test does not choose the add-on's id, so it reads it back. The query needs no filter
    // because this is the only add-on row.
    const std::string id = value("select id from arqmesasadicionais");
    EXPECT_EQ(TPedidosService::ExcluirAdicionalItemMesa(1, std::stoi(id), 0, "12"), kSucesso);
    EXPECT_EQ(count("arqmesasadicionais"), 0);
    model::TMesasItens e;
    e.idlan = 1;
    e.codmesa = 12;
    e.qtdpro = 0;
    // Negative zero compares equal to zero, so a v < 0 check accepts it, while a check of the sign
    // bit would refuse it.
    e.valtot = -0.0;  // not below zero
    EXPECT_EQ(TPedidosService::EditarItem(e), kSucesso);
    // Also shows that the sign was lost on the way: a float8 negative zero would print as "-0".
    EXPECT_EQ(
        value("select valtot::float8 || '/' || qtdpro::float8 from arqmesasitens where id = 1"),
        "0/0");
    EXPECT_DOUBLE_EQ(vrtotal(12), 0);
}

TEST_F(PedidosTest, WritesOnIdsThatMatchNothingStillSucceed) {
    abrir(12);
    adicionar(item(1, 12, 10));
    const std::string antes = retrato();
    // 999, -1 and 0 are well-formed integers without a row. The calls answer success because a
    // statement that matches nothing is not an error.
    EXPECT_EQ(TPedidosService::ExcluirItem(12, 999), kSucesso);
    EXPECT_EQ(TPedidosService::ExcluirItem(12, -1), kSucesso);
    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(999), kSucesso);
    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(0), kSucesso);
    EXPECT_EQ(retrato(), antes);
    // A table without a row gets no total, and that is no failure.
    EXPECT_EQ(TPedidosService::AddItem(item(2, 99, 4)), kSucesso);
    // Adding an item does not open its table: no arqmesas row appears for 99.
    EXPECT_EQ(count("arqmesas where codmesa = 99"), 0);
}

TEST_F(PedidosTest, MarcarItemMesaComoImpressoMarksOneItem) {
    abrir(12);
    adicionar(item(1, 12, 10));
    adicionar(item(2, 12, 10));
    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(2), kSucesso);
    // Ordering by id makes the text readable as item 1 still "N" and item 2 now "S".
    EXPECT_EQ(value("select string_agg(impresso, '' order by id) from arqmesasitens"), "NS");
    EXPECT_DOUBLE_EQ(vrtotal(12), 20);
}

TEST_F(PedidosTest, GetItensMesaListsActiveItemsWithDisplayTexts) {
    // No items gives an empty text, not an empty JSON array.
    EXPECT_EQ(TPedidosService::GetItensMesa("12"), "");
    sql("insert into arqgru (codgru, nomgru) values ('0001', 'PIZZAS')");
    abrir(12);
    auto i = item(1, 12, 12, 3);  // unit price 4
    i.obs = "a/b \"c\"";
    adicionar(i);
    adicionar(item(2, 12, 5));
    EXPECT_EQ(TPedidosService::ExcluirItem(12, 2), kSucesso);
    // Group 0099 has no row in arqgru, and an item without a known group is left out of the list.
    // Together with the cancelled item 2 and item 4 of table 13, this leaves item 1 as the only
    // one expected.
    auto sem_grupo = item(3, 12, 1);
    sem_grupo.codgru = "0099";
    adicionar(sem_grupo);
    adicionar(item(4, 13, 1));

    const std::string lista = TPedidosService::GetItensMesa("12");
    // The currency sign and separators in this picture depend on the store's locale, so the
    // expected texts are made by the same to_char call and not written out.
    const std::string preco = value("select to_char(4::numeric(15,4), 'LG990D99')");
    const std::string total = value("select to_char(12::numeric(15,4), 'LG990D99')");
    // Comparing the whole text fixes the key order, the spacing, the escaped solidus and the null
    // idlan, so any change to the list's format fails here.
    const std::string esperado =
        R"([{"det02":"Garço: 005-ANA","titulo":"Produto: PIZZA CALABRESA","det01":"Qtd.: 3.0000     Preço: )" +
        preco + R"(","det03":"Total: )" + total +
        R"(","sitlan":"V","valtot":12,"qtdpro":3,"codmesa":12,"codgru":"0001","nomgru":"PIZZAS",)"
        R"("codpro":"000010","nompro":"PIZZA CALABRESA","unipro":"UN","numfab":"FAB1","valbai":4,)"
        R"("obs":"a\/b \"c\"","idlan":null,"id":1,"impresso":"Impresso: Não"}])";
    EXPECT_EQ(lista, esperado);

    EXPECT_EQ(TPedidosService::MarcarItemMesaComoImpresso(1), kSucesso);
    sql("update arqmesasitens set codven = null where id = 1");
    const std::string depois = TPedidosService::GetItensMesa("12");
    // Without a waiter code the whole display text is null, and not a text with a gap in it.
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
    // A bad table number throws here, whereas AbrirMesa answers kErro for the same kind of text.
    // The last entry is made of digits only but exceeds a 32-bit integer.
    for (const char* mesa : {"", "12a", "1.0", "'1'", "99999999999"}) {
        EXPECT_THROW(TPedidosService::GetItensMesa(mesa), ConvertError) << mesa;
    }
}

}  // namespace
}  // namespace dz::test
