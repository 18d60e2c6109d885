/*
 * Reads the id of an open transaction and, later and on a separate connection, turns such an id
 * into one of four fates.
 */
#include "data/xact_status.hpp"

namespace dz::data {

namespace {
constexpr std::string_view kCurrentXactSql = "select pg_current_xact_id()::text";
constexpr std::string_view kXactStatusSql = "select pg_xact_status(:xact::xid8)";
}  // namespace

std::string current_xact(Transaction& tx) {
    if (!tx.xact_id().empty()) return tx.xact_id();  // asked with BEGIN
    return tx.exec(kCurrentXactSql).as_text(0, 0);
}

XactFate xact_fate(std::string_view definition_name, std::string_view xact,
                   std::chrono::milliseconds within) {
    Connection connection(definition_name, within);
    const ResultSet rs = connection.query(kXactStatusSql, Params().set_untyped("xact", xact));
    // pg_xact_status gives null for an id too old to look up; null and no row both become empty
    // text, which matches none of the names below and ends as unknown.
    const std::string status = rs.empty() || rs.is_null(0, 0) ? "" : rs.as_text(0, 0);
    if (status == "committed") return XactFate::committed;
    if (status == "aborted") return XactFate::aborted;
    if (status == "in progress") return XactFate::in_progress;
    return XactFate::unknown;
}

}  // namespace dz::data
