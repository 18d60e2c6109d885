#pragma once
// Response compression: which encoding a client's Accept-Encoding selects, and
// the zlib compressor itself (level 9; gzip or raw deflate).

#include <optional>
#include <string>
#include <string_view>

namespace dz::web {

enum class Encoding { Gzip, Deflate };

// Walks the comma-separated pieces in order: the first that is exactly "gzip" or
// "deflate" (after trimming and lower-casing) wins; pieces with parameters never match.
[[nodiscard]] std::optional<Encoding> choose_encoding(std::string_view accept_encoding);

[[nodiscard]] std::string_view encoding_name(Encoding encoding) noexcept;

// Compresses the whole text; throws dz::Error if zlib fails.
[[nodiscard]] std::string compress(std::string_view data, Encoding encoding);

}  // namespace dz::web
