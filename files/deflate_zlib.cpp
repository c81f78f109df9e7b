// Deflate with zlib, where libdeflate is not found: the same stream, slower,
// and zlib allocates its state for every chunk.
#include <zlib.h>

#include <algorithm>

#include "files/deflate.h"

namespace korvat::files {

Deflater::Deflater(int level) : state_(nullptr), level_(std::min(level, 9)) {}

Deflater::~Deflater() = default;

std::size_t Deflater::Bound(std::size_t n) const {
    return compressBound(static_cast<uLong>(n));
}

std::size_t Deflater::Compress(const void* in, std::size_t n, void* out, std::size_t capacity) {
    auto size = static_cast<uLongf>(capacity);
    if (compress2(static_cast<Bytef*>(out), &size, static_cast<const Bytef*>(in),
                  static_cast<uLong>(n), level_) != Z_OK)
        return 0;
    return size;
}

std::size_t Deflater::CompressRaw(const void* in, std::size_t n, void* out, std::size_t capacity) {
    z_stream z{};
    if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = static_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(capacity);
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t size = z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END ? size : 0;
}

std::uint32_t Deflater::Adler32(const void* in, std::size_t n) {
    return static_cast<std::uint32_t>(
        adler32(adler32(0L, Z_NULL, 0), static_cast<const Bytef*>(in), static_cast<uInt>(n)));
}

}  // namespace korvat::files
