/*
 * Checks the rewriting of :name parameters into PostgreSQL's $1, $2 positions. Each table row
 * gives a statement, the text expected back and the names in position order, and one parameterised
 * test compares both results for each row. Many rows place a colon where it is not a parameter, as
 * in casts, quotes, comments and array slices. A separate test calls the shared cache from several
 * threads and checks that equal text leads to one entry.
 */
#include "data/named_params.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <vector>

namespace dz::data::detail {
namespace {

// One row of the table. The label becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct RewriteCase {
    const char* label;
    const char* sql;
    const char* expected;
    // Lower-cased names, the first belonging to $1; a repeated name is listed once.
    std::vector<std::string> names;
};

// Shows the row's label where a failure prints the parameter.
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.label; }

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, RewritesNamesToPositions) {
    const auto& c = GetParam();
    const RewrittenSql out = rewrite_named_params(c.sql);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteTest,
    ::testing::Values(
        RewriteCase{"no_parameters", "select 1", "select 1", {}},
        RewriteCase{"one_name",
                    "select * from arqmesas where codmesa = :codmesa",
                    "select * from arqmesas where codmesa = $1",
                    {"codmesa"}},
        // The same name twice, in two letter cases, is one parameter.
        RewriteCase{"repeated_name_any_case",
                    "update arqmesasitens set impresso = :Impresso where id = :IdItemMesa "
                    "and codmesa = :codmesa and id = :iditemmesa",
                    "update arqmesasitens set impresso = $1 where id = $2 "
                    "and codmesa = $3 and id = $2",
                    {"impresso", "iditemmesa", "codmesa"}},
        RewriteCase{"cast_after_name",
                    "select :valor::numeric(15,4), x::text",
                    "select $1::numeric(15,4), x::text",
                    {"valor"}},
        RewriteCase{"cast_before_name",
                    "select a::int from t where b=:b::int",
                    "select a::int from t where b=$1::int",
                    {"b"}},
        RewriteCase{"quoted_text",
                    "select ':nao', 'it''s :nao' , :sim",
                    "select ':nao', 'it''s :nao' , $1",
                    {"sim"}},
        RewriteCase{"escaped_text", "select E'\\' :nao', :sim", "select E'\\' :nao', $1", {"sim"}},
        RewriteCase{"quoted_identifiers",
                    "select \":nao\", \"a\"\":nao\" from t where x = :sim",
                    "select \":nao\", \"a\"\":nao\" from t where x = $1",
                    {"sim"}},
        RewriteCase{"line_comment", "select 1 -- :nao\n, :sim", "select 1 -- :nao\n, $1", {"sim"}},
        RewriteCase{"nested_block_comment",
                    "select /* :nao /* :nao2 */ :nao3 */ :sim",
                    "select /* :nao /* :nao2 */ :nao3 */ $1",
                    {"sim"}},
        RewriteCase{"dollar_quotes",
                    "select $$ :nao $$, $tag$ :nao $tag$, :sim",
                    "select $$ :nao $$, $tag$ :nao $tag$, $1",
                    {"sim"}},
        RewriteCase{"array_slice_and_underscore",
                    "select arr[1:2], :a, :b_2, :a",
                    "select arr[1:2], $1, $2, $1",
                    {"a", "b_2"}},
        RewriteCase{"insert_values",
                    "insert into arqmesasadicionais ( codmesa,iditemmesa) values ( "
                    ":codmesa,:iditemmesa)",
                    "insert into arqmesasadicionais ( codmesa,iditemmesa) values ( $1,$2)",
                    {"codmesa", "iditemmesa"}},
        RewriteCase{"unterminated_quote", "select 'unterminated :x", "select 'unterminated :x", {}},
        RewriteCase{"cast_only", "select now()::time", "select now()::time", {}}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(RewriteCache, SameTextGivesSameEntryAcrossThreads) {
    const std::string sql = "select * from arqmesas where codmesa = :codmesa";
    std::vector<std::shared_ptr<const RewrittenSql>> seen(8);
    std::vector<std::thread> threads;
    threads.reserve(seen.size());
    for (auto& slot : seen) {
        threads.emplace_back([&] {
            // Each thread writes only its own slot, so the vector needs no lock; what the threads
            // share is the cache behind rewritten.
            for (int k = 0; k < 200; ++k) slot = rewritten(sql);
        });
    }
    // The slots may be read only after every writer has finished.
    for (auto& t : threads) t.join();
    for (const auto& entry : seen) {
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text, "select * from arqmesas where codmesa = $1");
    }
    // Compares pointers, not contents: the copied string has its own buffer, so the entry must be
    // found by the text's value.
    EXPECT_EQ(rewritten(sql), rewritten(std::string(sql)));
}

}  // namespace
}  // namespace dz::data::detail
