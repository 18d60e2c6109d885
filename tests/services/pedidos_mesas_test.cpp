// Opening tables, reading their state, listing them and drawing identifiers.

#include <regex>

#include "common/error.hpp"
#include "pedidos_fixture.hpp"

namespace dz::test {
namespace {

// Opens tables, reads their state, lists them and draws identifiers through TPedidosService,
// comparing each answer with the rows or sequences in the store. AbrirMesa inserts a row with
// state "O" unless the table already has one, and the state and list calls read such rows back.
// GerarID depends on the sequences alone. Outcomes come in three kinds: kSucesso or kErro for an
// opening, an empty text when a read finds nothing, and a thrown StoreError when the store cannot
// be reached.
TEST_F(PedidosTest, AbrirMesaWritesTheOpenTableRow) {
    EXPECT_EQ(TPedidosService::AbrirMesa("12", "5", "ANA"), kSucesso);

    const auto rows =
        pg().rows(db_,
                  "select codmesa, to_char(databe,'YYYY-MM-DD'), horabe, codcli, nomcli,"
                  " sitmesa, vrtotal, vracrescimo, vrdesconto, vrliquido, codven, nomven"
                  " from arqmesas");
    ASSERT_EQ(rows.size(), 1U);
    const auto& r = rows[0];
    EXPECT_EQ(r[0], "12");
    EXPECT_EQ(r[1], hoje_iso());
    // Guards the dereferences of r[2] below.
    ASSERT_TRUE(r[2].has_value());
    EXPECT_LE(r[2]->size(), 8U);
    EXPECT_TRUE(std::regex_match(*r[2], std::regex(R"(\d\d:\d\d:\d\d)"))) << *r[2];
    EXPECT_EQ(r[3], "999999");
    EXPECT_EQ(r[4], "CONSUMIDOR");
    EXPECT_EQ(r[5], "O");
    // Covers the four amounts, vrtotal to vrliquido. value() throws on null, so each must be
    // stored as a zero and not left unset.
    for (int c = 6; c <= 9; ++c) EXPECT_EQ(std::stod(r[c].value()), 0.0) << c;
    EXPECT_EQ(r[10], "5");
    EXPECT_EQ(r[11], "ANA");
}

// Path texts reach the store as bound values, unchanged, whatever they hold.
TEST_F(PedidosTest, AbrirMesaStoresWaiterTextsUnchanged) {
    // The quote would end an SQL literal, and the rest would run as a statement if the name were
    // pasted into the query text.
    const std::string nome = "O'Brien\"; delete from arqmesas; --";
    EXPECT_EQ(TPedidosService::AbrirMesa("7", "1' or 1=1", nome), kSucesso);
    EXPECT_EQ(value("select codven from arqmesas where codmesa = 7"), "1' or 1=1");
    EXPECT_EQ(value("select nomven from arqmesas where codmesa = 7"), nome);
    EXPECT_EQ(TPedidosService::AbrirMesa("8", "", "João"), kSucesso);
    EXPECT_EQ(value("select nomven from arqmesas where codmesa = 8"), "João");
    // Both tables are still there, so the delete inside the first name was stored as text and not
    // executed.
    EXPECT_EQ(count("arqmesas"), 2);
}

TEST_F(PedidosTest, AbrirMesaRefusesBadTableNumbersAndWritesNothing) {
    // The whole text must be one integer: spaces are not trimmed, and a numeric start such as
    // "12a" is not enough. 2147483648 is one more than the largest 32-bit signed integer.
    const char* const kRuins[] = {"",
                                  "12a",
                                  "a12",
                                  " 12",
                                  "12 ",
                                  "1.5",
                                  "1,5",
                                  "+-1",
                                  "2147483648",
                                  "99999999999999",
                                  "12; drop table arqmesas",
                                  "'12'",
                                  "0x10"};
    for (const char* mesa : kRuins) {
        EXPECT_EQ(TPedidosService::AbrirMesa(mesa, "5", "ANA"), kErro) << '"' << mesa << '"';
    }
    EXPECT_EQ(count("arqmesas"), 0);
    // Signed numbers are integers like any other.
    EXPECT_EQ(TPedidosService::AbrirMesa("-3", "5", "ANA"), kSucesso);
    EXPECT_EQ(TPedidosService::AbrirMesa("+4", "5", "ANA"), kSucesso);
    // The plus sign is gone because the parsed number is stored, not the text: "+4" becomes 4.
    EXPECT_EQ(value("select string_agg(codmesa::text, ',' order by codmesa) from arqmesas"),
              "-3,4");
}

// A text the store refuses (wider than the column) rolls the whole opening back.
TEST_F(PedidosTest, AbrirMesaRefusedByTheStoreAnswersErro) {
    // Eleven characters are refused, while the nine of "1' or 1=1" in the waiter test fit the same
    // column.
    EXPECT_EQ(TPedidosService::AbrirMesa("12", std::string(11, '9'), "ANA"), kErro);
    EXPECT_EQ(count("arqmesas"), 0);
}

// A table already open stays as it is: one row, its first waiter. The caller
// wanted an open table, and has one.
TEST_F(PedidosTest, AbrirMesaOnAnOpenTableOpensNothing) {
    abrir(12);
    adicionar(item(1, 12, 10));
    const std::string antes = retrato();
    // Success here means that the table is open, not that this waiter opened it: BIA gets the same
    // answer as ANA, and the row keeps 5/ANA.
    EXPECT_EQ(TPedidosService::AbrirMesa("12", "6", "BIA"), kSucesso);
    EXPECT_EQ(TPedidosService::AbrirMesa("12", "5", "ANA"), kSucesso);
    EXPECT_EQ(retrato(), antes);
    EXPECT_EQ(value("select codven || '/' || nomven from arqmesas where codmesa = 12"), "5/ANA");
}

// Rows the back office closed (any state but "O") leave the number free:
// opening inserts as before, and the store's constraints decide about it.
TEST_F(PedidosTest, AbrirMesaAfterTheBackOfficeClosedItFollowsTheStoreConstraints) {
    abrir(12);
    sql("update arqmesas set sitmesa = 'F' where codmesa = 12");
    EXPECT_EQ(TPedidosService::AbrirMesa("12", "6", "BIA"), kSucesso);
    // The closed row stays beside the new one, so a table number alone does not identify a row in
    // arqmesas.
    EXPECT_EQ(count("arqmesas where codmesa = 12"), 2);
    EXPECT_EQ(count("arqmesas where codmesa = 12 and sitmesa = 'O' and codven = '6'"), 1);
    // Sets both rows to null. A null state is not equal to "O", so neither counts as open and a
    // third row is inserted.
    sql("update arqmesas set sitmesa = null where codmesa = 12");
    EXPECT_EQ(TPedidosService::AbrirMesa("12", "7", "CAIO"), kSucesso);
    EXPECT_EQ(count("arqmesas where codmesa = 12"), 3);

    // The delete has to run first: a unique index cannot be built while three rows share table 12.
    sql("delete from arqmesas; create unique index arqmesas_unica on arqmesas (codmesa)");
    abrir(12);
    sql("update arqmesas set sitmesa = 'F' where codmesa = 12");
    // The row in state "F" does not count as open, so the insert is attempted; the index still
    // holds number 12 and refuses it.
    EXPECT_EQ(TPedidosService::AbrirMesa("12", "6", "BIA"), kErro);
    EXPECT_EQ(count("arqmesas where codmesa = 12"), 1);
}

TEST_F(PedidosTest, RetornarSituacaoMesaReportsTheStoredCode) {
    // An empty answer means that there is no row. A row whose state is null answers with an empty
    // sitmesa instead, so callers can tell the two apart.
    EXPECT_EQ(TPedidosService::RetornarSituacaoMesa(12), "");
    abrir(12);
    EXPECT_EQ(TPedidosService::RetornarSituacaoMesa(12), R"({"sitmesa":"O"})");
    // Codes written by the back office come back as stored, escaped as JSON.
    sql("update arqmesas set sitmesa = '\"' where codmesa = 12");
    EXPECT_EQ(TPedidosService::RetornarSituacaoMesa(12), R"({"sitmesa":"\""})");
    sql("update arqmesas set sitmesa = null where codmesa = 12");
    EXPECT_EQ(TPedidosService::RetornarSituacaoMesa(12), R"({"sitmesa":""})");
    EXPECT_EQ(TPedidosService::RetornarSituacaoMesa(13), "");
}

TEST_F(PedidosTest, GetPedidosListsEveryTableOrNothing) {
    EXPECT_EQ(TPedidosService::GetPedidos(), "");
    abrir(12);
    abrir(3);
    const std::string lista = TPedidosService::GetPedidos();
    ASSERT_FALSE(lista.empty());
    EXPECT_EQ(lista.front(), '[');
    EXPECT_EQ(lista.back(), ']');
    // The trailing comma closes the number, so 12 cannot match the start of a longer one such as
    // 120. Only fragments are checked, which leaves the order of the tables open.
    EXPECT_NE(lista.find(R"("codmesa":12,)"), std::string::npos) << lista;
    EXPECT_NE(lista.find(R"("codmesa":3,)"), std::string::npos) << lista;
    EXPECT_NE(lista.find(R"("sitmesa":"O")"), std::string::npos) << lista;
    EXPECT_NE(lista.find(R"("nomcli":"CONSUMIDOR")"), std::string::npos) << lista;
    EXPECT_NE(lista.find(R"("datfec":null)"), std::string::npos) << lista;
    // The opening date as DD/MM/YYYY, its solidus escaped.
    EXPECT_TRUE(std::regex_search(lista, std::regex(R"re("databe":"\d\d\\/\d\d\\/\d{4}")re")))
        << lista;
}

TEST_F(PedidosTest, GerarIDHandsOutOneMoreThanTheSequence) {
    struct Caso {
        const char* nome;
        const char* sequencia;
    };
    const Caso kCasos[] = {{"MESAS", "arqmesas_id_seq"},
                           {"MESAS_ITENS", "arqmesasitens_id_seq"},
                           {"MESAS_ADICIONAIS", "arqmesasadicionais_id_seq"},
                           {"MESAS_PREFERENCIAS", "arqmesaspreferencias_id_seq"}};
    int base = 41;
    for (const auto& c : kCasos) {
        // With setval at 41 the next draw is 42 and the answer is 43; the second call draws 43 and
        // answers 44. The sequence therefore ends at 43, one behind the last id handed out.
        sql("select setval('" + std::string(c.sequencia) + "', " + std::to_string(base) + ")");
        EXPECT_EQ(TPedidosService::GerarID(c.nome), "{\"id\":\"" + std::to_string(base + 2) + "\"}")
            << c.nome;
        EXPECT_EQ(TPedidosService::GerarID(c.nome), "{\"id\":\"" + std::to_string(base + 3) + "\"}")
            << c.nome;
        EXPECT_EQ(value("select last_value from " + std::string(c.sequencia)),
                  std::to_string(base + 2));
        // Moves each sequence to a range of its own, so an answer drawn from the wrong one would
        // not match.
        base += 100;
    }
}

TEST_F(PedidosTest, GerarIDWithAnUnknownNameDrawsNothing) {
    // is_called is needed beside last_value: the first draw from a fresh sequence leaves
    // last_value at 1 and only turns is_called to true.
    const auto estado = [&] {
        return value(
            "select string_agg(last_value::text || is_called::text, ',') from ("
            " select last_value, is_called from arqmesas_id_seq union all"
            " select last_value, is_called from arqmesasitens_id_seq union all"
            " select last_value, is_called from arqmesasadicionais_id_seq union all"
            " select last_value, is_called from arqmesaspreferencias_id_seq) s");
    };
    const std::string antes = estado();
    // Names must match exactly: lower case, a stray space or the sequence's own name all count as
    // unknown and give id "0", with no error raised.
    for (const char* nome : {"mesas", "ITENS", "", "MESAS ", " MESAS",
                             "MESAS_ITENS'); select 1; --", "arqmesas_id_seq"}) {
        EXPECT_EQ(TPedidosService::GerarID(nome), R"({"id":"0"})") << nome;
    }
    EXPECT_EQ(estado(), antes);
}

// A store that cannot be reached is not a failure text: it escapes.
TEST_F(PedidosTest, UnreachableStoreEscapesFromWritesAndLists) {
    // The arguments below are well formed, so what fails is the connection. This differs from a
    // statement that the store refuses, which AbrirMesa turns into kErro.
    pg().use_store("banco_que_nao_existe");
    EXPECT_THROW(TPedidosService::AbrirMesa("12", "5", "ANA"), StoreError);
    EXPECT_THROW(TPedidosService::GerarID("MESAS"), StoreError);
    EXPECT_THROW(TPedidosService::GetPedidos(), StoreError);
    EXPECT_THROW(TPedidosService::RetornarSituacaoMesa(12), StoreError);
    EXPECT_THROW(TPedidosService::AddItem(item(1, 12, 10)), StoreError);
    EXPECT_THROW(TPedidosService::RetornarQtdAdicional(12, 1, 1), StoreError);
}

}  // namespace
}  // namespace dz::test
