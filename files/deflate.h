// Whole-buffer deflate into a zlib stream, the form HDF5's deflate filter
// reads back. One per thread: a Deflater is not shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvat::files {

class Deflater {
  public:
    // level: 1 (fastest) to 12 (smallest); a library without the levels
    // above 9 uses 9 for them.
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Bytes that always hold the stream of n bytes.
    std::size_t Bound(std::size_t n) const;
    // The stream of in[0, n) into out; its size, 0 when it does not fit.
    std::size_t Compress(const void* in, std::size_t n, void* out, std::size_t capacity);
    // The same as raw deflate blocks, without the zlib header and checksum.
    std::size_t CompressRaw(const void* in, std::size_t n, void* out, std::size_t capacity);
    // The zlib stream's checksum of in[0, n).
    static std::uint32_t Adler32(const void* in, std::size_t n);

  private:
    void* state_;
    [[maybe_unused]] int level_;  // read by the zlib variant only
};

}  // namespace korvat::files
