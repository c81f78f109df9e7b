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

}  // namespace korvat::files
