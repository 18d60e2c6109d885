// Records filled from store rows by column name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/UPoolConnection.hpp"
#include "model/record_io.hpp"
#include "model/uParametroSistemaClass.hpp"
#include "model/uPedidosClass.hpp"
#include "model/uUsuariosClass.hpp"
#include "support/pg_cluster.hpp"

namespace dz::model {
namespace {

// Each test gets a new database with two users. User 7 has most of the listed columns filled,
// while user 2 has null in each listed column but its key, so one row checks the values and the
// other the defaults.
class RecordRows : public ::testing::Test {
  protected:
    // The rows are inserted before use_store, and the tests open their connections after it, so
    // the store connection name already leads to this database when they query.
    void SetUp() override {
        auto& pg = test::PgCluster::instance();
        const std::string db = pg.fresh_database();
        pg.exec(db, R"(
            insert into arqusuarios (codusu, nomusu, senusu, habsgc, veroutroscx, grauadministrativo,
                                     idfun, senusumd5, codven, idmotorista)
              values (7, 'ANA "A"', 's3nh@', true, 'S', 2, null, null, '005', 3),
                     (2, null, null, null, null, null, null, null, null, null);
        )");
        pg.use_store(db);
    }
};

TEST_F(RecordRows, EveryFieldFromTheColumnOfItsName) {
    data::Connection conn(data::kConexaoLumbraEstoque);
    // The two literals reach the record by alias alone, next to the table's own columns, so the
    // match is by name and not by table.
    const auto rs = conn.query(
        "select a.*, 'MOTO' as nommot, 'ANA' as nomven from arqusuarios a "
        "where codusu = 7");
    const auto u = from_row<TUsuarios>(rs, 0);
    EXPECT_EQ(u.codusu, 7);
    EXPECT_EQ(u.nomusu, "ANA \"A\"");
    EXPECT_EQ(u.senusu, "s3nh@");
    EXPECT_TRUE(u.habsgc);
    EXPECT_FALSE(u.habsiscai);
    EXPECT_EQ(u.veroutroscx, "S");
    EXPECT_EQ(u.usubloq, "N");  // char(1) column default
    EXPECT_EQ(u.grauadministrativo, 2);
    EXPECT_EQ(u.idfun, 0);       // null
    EXPECT_EQ(u.senusumd5, "");  // null
    EXPECT_EQ(u.codven, "005");
    EXPECT_EQ(u.idmotorista, 3);
    EXPECT_EQ(u.nommot, "MOTO");
    EXPECT_EQ(u.nomven, "ANA");
    // The insert gives no id, so the database supplies it and only its sign can be checked.
    EXPECT_GT(u.id, 0);
}

TEST_F(RecordRows, MissingColumnsAndNullsKeepDefaults) {
    data::Connection conn(data::kConexaoLumbraEstoque);
    // The order puts user 2, the row of nulls, at index 0.
    const auto rs = conn.query(
        "select codusu, nomusu, habsgc, grauadministrativo from arqusuarios "
        "order by codusu");
    const auto users = from_rows<TUsuarios>(rs);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].codusu, 2);
    // Comparing the JSON checks the written members in one go: both the selected nulls and the
    // columns left out of the query must equal a new record's defaults.
    EXPECT_EQ(to_json(users[0]), to_json([] {
                  TUsuarios expected;
                  expected.codusu = 2;
                  return expected;
              }()));
    EXPECT_EQ(users[1].codusu, 7);
    EXPECT_EQ(users[1].nomusu, "ANA \"A\"");
    EXPECT_EQ(users[1].senusu, "");  // not selected
    EXPECT_TRUE(users[1].habsgc);
}

TEST_F(RecordRows, NumbersAndMoneyFromNumericColumns) {
    data::Connection conn(data::kConexaoLumbraEstoque);
    // One row serves two record types, and each takes the columns it has a member for. The amount
    // is held in ten-thousandths, so 12.3456 becomes 123456.
    const auto rs = conn.query(
        "select 12.3456::numeric(15,4) as valor, 3 as codmesa, "
        "2.5::float8 as qtdpro, '7' as idlan");
    EXPECT_EQ(from_row<TAdicionais>(rs, 0).valor, 123'456);
    const auto item = from_row<TMesasItens>(rs, 0);
    EXPECT_EQ(item.codmesa, 3);
    EXPECT_EQ(item.qtdpro, 2.5);
    EXPECT_EQ(item.idlan, 7);  // text that holds an integer
}

TEST_F(RecordRows, NoRowsGiveNoRecords) {
    data::Connection conn(data::kConexaoLumbraEstoque);
    // The fixture puts nothing in this table, and the result must be an empty list, not one record
    // of defaults.
    const auto rs = conn.query("select * from sistema");
    EXPECT_TRUE(from_rows<TParametroSistema>(rs).empty());
}

}  // namespace
}  // namespace dz::model
