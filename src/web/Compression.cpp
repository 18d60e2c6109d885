#include "web/Compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "common/error.hpp"
#include "web/http_types.hpp"

namespace dz::web {

namespace {

constexpr std::size_t kChunk = 1048576;
constexpr int kGzipWindowBits = 31;
constexpr int kRawDeflateWindowBits = -15;

// Owns an initialised z_stream; deflateEnd is its deleter.
class Deflater {
public:
    explicit Deflater(Encoding encoding) {
        const int bits = encoding == Encoding::Gzip ? kGzipWindowBits : kRawDeflateWindowBits;
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw Error("ECompressionError", "Cannot initialise the compressor");
        }
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    z_stream& get() noexcept { return stream_; }

private:
    z_stream stream_{};
};

}  // namespace

std::optional<Encoding> choose_encoding(std::string_view accept_encoding) {
    const std::string lowered = to_lower(trim(accept_encoding));
    if (lowered.empty()) return std::nullopt;
    std::string_view rest = lowered;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        if (piece == "gzip") return Encoding::Gzip;
        if (piece == "deflate") return Encoding::Deflate;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

std::string_view encoding_name(Encoding encoding) noexcept {
    return encoding == Encoding::Gzip ? "gzip" : "deflate";
}

std::string compress(std::string_view data, Encoding encoding) {
    Deflater deflater(encoding);
    z_stream& zs = deflater.get();
    std::string out;
    const auto buffer = std::make_unique<unsigned char[]>(kChunk);
    std::size_t offset = 0;
    int flush = Z_NO_FLUSH;
    do {
        // Feed the input in chunks of at most kChunk bytes, so uInt never overflows.
        const std::size_t take = std::min(kChunk, data.size() - offset);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
        zs.avail_in = static_cast<uInt>(take);
        offset += take;
        flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buffer.get();
            zs.avail_out = static_cast<uInt>(kChunk);
            if (deflate(&zs, flush) == Z_STREAM_ERROR) {
                throw Error("ECompressionError", "Compression failed");
            }
            out.append(reinterpret_cast<const char*>(buffer.get()), kChunk - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    return out;
}

}  // namespace dz::web
