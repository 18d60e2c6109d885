#pragma once
// Names for the rows of value-parameterised tests (the fourth argument of
// INSTANTIATE_TEST_SUITE_P), so a failing row says which one it is and ctest's
// names stay the same from build to build.
//
//   INSTANTIATE_TEST_SUITE_P(Table, Parse, testing::Values(Case{"1,5"}, Case{"-"}),
//                            [](const auto& row) { return dz::test::row_name(row.index,
//                            row.param.text); });
//   // Parse/Table.X/0_1_5, Parse/Table.X/1_symbols

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace dz::test {

// Text as a gtest name: letters and digits kept, each run of anything else one
// '_', none at either end, at most 40 characters; "empty" or "symbols" when
// nothing is left.
inline std::string name_part(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 &&
            static_cast<unsigned char>(c) < 0x80) {
            if (gap && !out.empty()) out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
        if (out.size() >= 40) break;
    }
    if (out.empty()) return text.empty() ? "empty" : "symbols";
    return out;
}

// "<index>_<text>": for rows named after their input, whose texts may agree
// once their punctuation is gone.
inline std::string row_name(std::size_t index, std::string_view text) {
    return std::to_string(index) + "_" + name_part(text);
}

}  // namespace dz::test
