// ShuffleFour without vector instructions: each element read once, its
// bytes written to the four planes.
#include "files/shuffle.h"

namespace korvat::files {

void ShuffleFour(const unsigned char* in, std::size_t n, unsigned char* out) {
    unsigned char* plane[4] = {out, out + n, out + 2 * n, out + 3 * n};
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned j = 0; j < 4; ++j) plane[j][i] = in[4 * i + j];
}

}  // namespace korvat::files
