// Result set to list text, on rows shaped like a table's item list (the
// busiest list the devices ask for). The result is built in memory with
// libpq's own result constructors, in the binary format the store sends, so
// the figure is the rendering alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data/dataset_json.hpp"
#include "data/regional.hpp"
#include "data/result_set.hpp"

namespace {

// These are PostgreSQL's built-in type OIDs, which are the same on every server, so no catalog
// lookup is needed.
constexpr unsigned kInt4 = 23;
constexpr unsigned kVarchar = 1043;
constexpr unsigned kBpchar = 1042;
constexpr unsigned kNumeric = 1700;

// Binary int4 is four bytes in network order. The cast to unsigned keeps the bit pattern of a
// negative value, and 12 becomes 00 00 00 0C.
std::string int4_bytes(std::int32_t v) {
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&n), 4);
}

void put16(std::string& out, std::uint16_t v) {
    const std::uint16_t n = htons(v);
    out.append(reinterpret_cast<const char*>(&n), 2);
}

// A non-negative numeric with scale 4 from its value in ten-thousandths.
std::string numeric_bytes(std::int64_t ten_thousandths) {
    // PostgreSQL stores numeric in base-10000 digits, most significant first, hence the insertion
    // at the front. A value below 1 leaves this list empty.
    std::vector<std::uint16_t> int_digits;
    for (std::int64_t i = ten_thousandths / 10000; i > 0; i /= 10000) {
        int_digits.insert(int_digits.begin(), static_cast<std::uint16_t>(i % 10000));
    }
    std::vector<std::uint16_t> digits = int_digits;
    // Scale 4 makes the fraction exactly one base-10000 digit: 289000 splits into 28 and 9000,
    // which is 28.9000.
    const auto frac = static_cast<std::uint16_t>(ten_thousandths % 10000);
    // A zero fraction is left out, so 10000 (the value 1) has the single digit 1.
    if (frac != 0) digits.push_back(frac);
    // The weight is the power of 10000 of the first digit: 0 for 28.9, 1 for 12345, and -1 when
    // there is only a fraction.
    const auto weight = static_cast<std::int16_t>(int_digits.empty() ? -1 : int_digits.size() - 1);
    std::string out;
    // The header order is fixed by the binary format: digit count, weight, sign, display scale,
    // then the digits.
    put16(out, static_cast<std::uint16_t>(digits.size()));
    put16(out, static_cast<std::uint16_t>(weight));
    put16(out, 0);  // positive
    put16(out, 4);  // display scale
    for (auto d : digits) put16(out, d);
    return out;
}

struct Column {
    const char* name;
    unsigned type;
};

// The columns of the item list, in its order.
const std::vector<Column> kColumns = {
    {"det02", kVarchar},  {"titulo", kVarchar}, {"det01", kVarchar},    {"det03", kVarchar},
    {"sitlan", kBpchar},  {"valtot", kNumeric}, {"qtdpro", kNumeric},   {"codmesa", kInt4},
    {"codgru", kVarchar}, {"nomgru", kVarchar}, {"codpro", kVarchar},   {"nompro", kVarchar},
    {"unipro", kVarchar}, {"numfab", kVarchar}, {"valbai", kNumeric},   {"obs", kVarchar},
    {"idlan", kInt4},     {"id", kInt4},        {"impresso", kVarchar},
};

// A null connection is enough for libpq to make a result, so no server is needed.
PGresult* item_rows(int rows) {
    PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    std::vector<PGresAttDesc> attrs(kColumns.size());
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
        attrs[c] = PGresAttDesc{};
        attrs[c].name = const_cast<char*>(kColumns[c].name);
        // Format 1 marks the column as binary, which is what the int4 and numeric helpers produce.
        attrs[c].format = 1;
        attrs[c].typid = kColumns[c].type;
        attrs[c].typlen = -1;
        attrs[c].atttypmod = -1;
    }
    // The attributes must be set before any value, because PQsetvalue checks the column number
    // against them. libpq copies the descriptors, so attrs may go out of scope afterwards.
    PQsetResultAttrs(res, static_cast<int>(attrs.size()), attrs.data());
    for (int r = 0; r < rows; ++r) {
        const std::int64_t price = 289000 + r * 1500;  // 28,90 and up
        // Values are matched to kColumns by position alone, so a column added or moved there needs
        // the same change here.
        const std::vector<std::string> values = {
            "Garço: 5-ANA",
            "Produto: X-BURGUER ESPECIAL DA CASA",
            "Qtd.: 1.0000     Preço: R$ 28,90",
            "Total: R$ 28,90",
            "V",
            numeric_bytes(price),
            numeric_bytes(10000),
            int4_bytes(12),
            "0002",
            "LANCHES",
            "000010",
            "X-BURGUER ESPECIAL DA CASA",
            "UN",
            "XB01",
            numeric_bytes(price),
            r % 3 == 0 ? "SEM CEBOLA \"bem passado\"" : "",
            int4_bytes(r + 1),
            int4_bytes(1000 + r),
            "Impresso: Não",
        };
        for (std::size_t c = 0; c < values.size(); ++c) {
            // PQsetvalue adds a row when r equals the current row count, so rows must be filled in
            // ascending order. It copies the bytes, and the explicit length keeps the zero bytes
            // inside binary values. Length 0 stores an empty string, not a null.
            PQsetvalue(res, r, static_cast<int>(c), const_cast<char*>(values[c].data()),
                       static_cast<int>(values[c].size()));
        }
    }
    return res;
}

void BM_DatasetToJson_ItemList(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const dz::data::ResultSet rs(item_rows(rows), 100);
    const dz::data::Regional regional(",", ".", "%d/%m/%Y", "%T");
    // The rows do not change between passes, so the size from the last pass serves for the total
    // and for the json_bytes counter.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = dz::data::dataset_to_json(rs, regional);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DatasetToJson_ItemList)->Arg(10)->Arg(50)->Arg(1000);

}  // namespace
