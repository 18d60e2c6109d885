#pragma once
// Store rows that several printing tests start from, as SQL to run on a fresh
// database.

#include <string>
#include <string_view>

#include "print/machine_name.hpp"
#include "support/pg_cluster.hpp"

namespace dz::test {

// The kitchen's ESC/POS printer (model 1) on kitchen_port, and this machine's
// check printer of check_model on check_port.
inline std::string printers_sql(std::string_view kitchen_port, int check_model,
                                std::string_view check_port) {
    std::string sql = "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, ";
    sql += sql_literal(kitchen_port);
    sql +=
        "); insert into sistemaos (xnommaq, modelo_imp_cupom_nao_fiscal,"
        " porta_imp_cupom_nao_fiscal) values (";
    sql += sql_literal(print::NomeMaquina());
    sql += ", ";
    sql += std::to_string(check_model);
    sql += ", ";
    sql += sql_literal(check_port);
    sql += ");";
    return sql;
}

// The kitchen's printer on NULL: prints nothing, answers as printed.
inline constexpr std::string_view kNullKitchenSql =
    "delete from sistema; insert into sistema (xidmodeloimpcozinha, xportaimpcozinha)"
    " values (1, 'NULL')";

// Table 12, open since 19:00 on 2024-03-05: PIZZA (item 1, 2 at 7.50, not
// printed) and SUCO (item 2, 1 at 5.00, with the given state and printed flag),
// both by ANA.
inline std::string table_12_sql(std::string_view suco_sitlan = "V",
                                std::string_view suco_impresso = "N") {
    std::string sql =
        "insert into arqmesas (codmesa, databe, horabe, sitmesa) values"
        " (12, '2024-03-05', '19:00:00', 'O');"
        "insert into arqmesasitens (id, idlan, codmesa, nompro, qtdpro, valbai,"
        " valtot, sitlan, nomven, horite, impresso) values"
        " (1, 1, 12, 'PIZZA', 2, 7.5, 15, 'V', 'ANA', '19:05:00', 'N'),"
        " (2, 2, 12, 'SUCO', 1, 5, 5, ";
    sql += sql_literal(suco_sitlan);
    sql += ", 'ANA', '19:06:00', ";
    sql += sql_literal(suco_impresso);
    sql += ");";
    return sql;
}

}  // namespace dz::test
