#include "web/Compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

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
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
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

// Setting a compressor up (about 270 KB of tables, allocated and cleared) costs
// ten times more than compressing a typical answer, so compressors are kept
// and reset between bodies. The pool holds at most as many as ever ran at once.
class DeflaterPool {
  public:
    std::unique_ptr<Deflater> take(Encoding encoding) {
        {
            std::lock_guard lock(mutex_);
            auto& free = free_[index(encoding)];
            if (!free.empty()) {
                auto deflater = std::move(free.back());
                free.pop_back();
                return deflater;
            }
        }
        return std::make_unique<Deflater>(encoding);
    }
    void give_back(Encoding encoding, std::unique_ptr<Deflater> deflater) {
        if (deflateReset(&deflater->get()) != Z_OK) return;  // dropped
        std::lock_guard lock(mutex_);
        free_[index(encoding)].push_back(std::move(deflater));
    }

  private:
    static std::size_t index(Encoding encoding) noexcept {
        return encoding == Encoding::Gzip ? 0 : 1;
    }
    std::mutex mutex_;
    std::vector<std::unique_ptr<Deflater>> free_[2];
};

DeflaterPool& deflaters() {
    static DeflaterPool pool;
    return pool;
}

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
    auto deflater = deflaters().take(encoding);
    z_stream& zs = deflater->get();
    // Compressed straight into the answer, sized for the worst case up front
    // (grown only if that bound is ever wrong).
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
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
            const std::size_t produced = zs.total_out;
            if (produced == out.size()) out.resize(out.size() + kChunk);
            const std::size_t room = std::min(out.size() - produced, kChunk);
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            zs.avail_out = static_cast<uInt>(room);
            if (deflate(&zs, flush) == Z_STREAM_ERROR) {
                throw Error("ECompressionError", "Compression failed");
            }
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    out.resize(zs.total_out);
    deflaters().give_back(encoding, std::move(deflater));
    return out;
}

}  // namespace dz::web
