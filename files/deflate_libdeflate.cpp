// Deflate with libdeflate: a compressor made once per thread and reused, so
// a chunk costs no allocation.
#include "files/deflate.h"

#include <libdeflate.h>

#include <new>

namespace korvat::files {

Deflater::Deflater(int level) : state_(libdeflate_alloc_compressor(level)), level_(level) {
    if (state_ == nullptr) throw std::bad_alloc();
}

Deflater::~Deflater() {
    libdeflate_free_compressor(static_cast<libdeflate_compressor*>(state_));
}

std::size_t Deflater::Bound(std::size_t n) const {
    return libdeflate_zlib_compress_bound(static_cast<libdeflate_compressor*>(state_), n);
}

std::size_t Deflater::Compress(const void* in, std::size_t n, void* out, std::size_t capacity) {
    return libdeflate_zlib_compress(static_cast<libdeflate_compressor*>(state_), in, n, out,
                                    capacity);
}

std::size_t Deflater::CompressRaw(const void* in, std::size_t n, void* out, std::size_t capacity) {
    return libdeflate_deflate_compress(static_cast<libdeflate_compressor*>(state_), in, n, out,
                                       capacity);
}

std::uint32_t Deflater::Adler32(const void* in, std::size_t n) {
    return libdeflate_adler32(1, in, n);
}

}  // namespace korvat::files
