#include "files/shuffle.h"

#include <cstring>

namespace korvat::files {

void Shuffle(const unsigned char* in, std::size_t bytes, std::size_t size, unsigned char* out) {
    const std::size_t n = size > 1 ? bytes / size : 0;
    if (size == 4) {
        ShuffleFour(in, n, out);
        std::memcpy(out + n * size, in + n * size, bytes - n * size);
        return;
    }
    for (std::size_t j = 0; j < size && n > 0; ++j) {
        const unsigned char* from = in + j;
        unsigned char* to = out + j * n;
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i * size];
    }
    if (bytes > n * size) std::memcpy(out + n * size, in + n * size, bytes - n * size);
}

}  // namespace korvat::files
