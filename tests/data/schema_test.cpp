// The schema and demo files as the services rely on them.
#include <gtest/gtest.h>

#include "data/UPoolConnection.hpp"
#include "support/pg_cluster.hpp"

namespace dz::data {
namespace {

TEST(StoreSchema, TableNumberMayRepeatAndNewItemsAreUnprinted) {
    auto& pg = test::PgCluster::instance();
    const std::string db = pg.fresh_database();
    // Neither table row gives an id or a total, and both use number 12. A unique rule on codmesa
    // would make this insert fail, and the two distinct ids counted below must come from the store
    // itself.
    pg.exec(db,
            "insert into arqmesas (codmesa, sitmesa) values (12, 'O'), (12, 'O');"
            "insert into arqmesasitens (id, codmesa, sitlan) values (1, 12, 'V');");
    EXPECT_EQ(pg.value(db, "select count(distinct id) from arqmesas where codmesa = 12"), "2");
    EXPECT_EQ(pg.value(db, "select impresso from arqmesasitens where id = 1"), "N");
    // The cast to float8 drops any trailing decimals, so a zero total reads as "0" whatever scale
    // the column has.
    EXPECT_EQ(pg.value(db, "select vrtotal::float8 from arqmesas limit 1"), "0");
}

TEST(StoreSchema, DemoStoreLoadsAsARestaurant) {
    auto& pg = test::PgCluster::instance();
    const std::string db = pg.demo_database();
    // Must come before the Connection, which is opened through the definition that use_store
    // points at the demo database.
    pg.use_store(db);
    Connection conn(kConexaoLumbraEstoque);
    // Both groups are counted in one pass. A null flag satisfies neither condition, so such a row
    // would be in neither count.
    const ResultSet groups = conn.query(
        "select count(*) filter (where permitirvendapdvqdodav = 'S') as vendidos, "
        "count(*) filter (where permitirvendapdvqdodav <> 'S') as ocultos from arqgru");
    // The demo data must offer both sides of each switch, shown and hidden, active and inactive.
    // Checking for more than zero instead of exact counts lets rows be added without touching the
    // test.
    EXPECT_GT(groups.as_int(0, "vendidos"), 0);
    EXPECT_GT(groups.as_int(0, "ocultos"), 0);
    const ResultSet products = conn.query(
        "select count(*) filter (where ativo = 'S') as ativos, "
        "count(*) filter (where ativo <> 'S') as inativos, "
        "count(*) filter (where idadicional is not null) as com_adicionais from arqest");
    EXPECT_GT(products.as_int(0, "ativos"), 0);
    EXPECT_GT(products.as_int(0, "inativos"), 0);
    EXPECT_GT(products.as_int(0, "com_adicionais"), 0);
    // Every add-on group a product names exists and has items.
    EXPECT_EQ(conn.query("select count(*) from arqest e where idadicional is not null and not "
                         "exists (select 1 from arqadicionaisitens i where i.idadicional = "
                         "e.idadicional)")
                  .as_int(0, 0),
              0);
    const ResultSet kitchen =
        conn.query("select xidmodeloimpcozinha, xportaimpcozinha from sistema");
    // ASSERT stops the test here if the row is missing, because the checks below read row 0. It
    // also requires that sistema holds exactly one row.
    ASSERT_EQ(kitchen.row_count(), 1);
    EXPECT_EQ(kitchen.as_int(0, 0), 1);
    EXPECT_EQ(kitchen.as_text(0, 1), "/tmp/dazavud-demo/cozinha.txt");
    EXPECT_EQ(conn.query("select xnommaq from sistemaos").as_text(0, 0), "DEMO_MACHINE");
    // A waiter who is a user and a seller.
    EXPECT_EQ(conn.query("select B.nomven from arqusuarios A join arqven B on A.codven = "
                         "B.codven where A.codusu = :codusu",
                         Params().set("codusu", 5))
                  .as_text(0, 0),
              "ANA");
}

}  // namespace
}  // namespace dz::data
