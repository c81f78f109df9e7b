// ShuffleFour with SSE2, which every x86-64 processor has: 16 elements at a
// time, their bytes sorted into the four planes by three rounds of
// interleaving, the rest one by one.
#include <emmintrin.h>

#include "files/shuffle.h"

namespace korvat::files {

void ShuffleFour(const unsigned char* in, std::size_t n, unsigned char* out) {
    unsigned char* plane[4] = {out, out + n, out + 2 * n, out + 3 * n};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const auto* from = reinterpret_cast<const __m128i*>(in + 4 * i);
        const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
        const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
        // Elements e0..e15, bytes x0..x3: after each round, neighbours hold
        // elements further apart, until a register holds one byte of eight.
        const __m128i t0 = _mm_unpacklo_epi8(a, b), t1 = _mm_unpackhi_epi8(a, b);
        const __m128i t2 = _mm_unpacklo_epi8(c, d), t3 = _mm_unpackhi_epi8(c, d);
        const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
        const __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
        // v0: x0 of e0..e7, then x1 of e0..e7; v1: x2, x3; v2, v3: of e8..e15.
        const __m128i v0 = _mm_unpacklo_epi8(u0, u1), v1 = _mm_unpackhi_epi8(u0, u1);
        const __m128i v2 = _mm_unpacklo_epi8(u2, u3), v3 = _mm_unpackhi_epi8(u2, u3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane[0] + i), _mm_unpacklo_epi64(v0, v2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane[1] + i), _mm_unpackhi_epi64(v0, v2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane[2] + i), _mm_unpacklo_epi64(v1, v3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(plane[3] + i), _mm_unpackhi_epi64(v1, v3));
    }
    for (; i < n; ++i)
        for (unsigned j = 0; j < 4; ++j) plane[j][i] = in[4 * i + j];
}

}  // namespace korvat::files
