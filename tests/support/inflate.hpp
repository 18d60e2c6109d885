#pragma once
// Inflates a whole compressed answer, for tests that check what was sent.
// Header-only: only test programs that link zlib (through dz_web) include it.

#include <zlib.h>

#include <string>

namespace dz::test {

// Inflates until the end of the stream, whatever the ratio. window_bits: 31
// for gzip, -15 for raw deflate. Returns "<init failed>" or "<corrupt stream>"
// when the data is no such stream, so a comparison fails with a reason.
inline std::string inflate_all(const std::string& data, int window_bits) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return "<init failed>";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : "<corrupt stream>";
}

}  // namespace dz::test
