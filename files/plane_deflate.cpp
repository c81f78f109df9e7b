#include "files/plane_deflate.h"

#include "files/deflate_blocks.h"

namespace korvat::files {

namespace {

struct Planes {
    std::size_t count;  // planes
    std::size_t bytes;  // of each; the last also takes the bytes past the last element
};

Planes PlanesOf(std::size_t n, std::size_t elementSize) {
    if (elementSize <= 1 || n < elementSize) return {1, n};
    return {elementSize, n / elementSize};
}

}  // namespace

std::size_t PlaneBound(const Deflater& d, std::size_t n, std::size_t elementSize) {
    // The deflater's bound for all of it, plus a stored block's header, an
    // alignment and a flush for every plane, the zlib header and checksum.
    return d.Bound(n) + 16 * (elementSize + 1) + 5 * (n / 65535 + 1) + 16;
}

std::size_t PlaneDeflate(Deflater& d, const unsigned char* in, std::size_t n,
                         std::size_t elementSize, std::size_t from, unsigned char* out,
                         std::size_t capacity) {
    const Planes planes = PlanesOf(n, elementSize);
    if (from == 0) return d.Compress(in, n, out, capacity);
    if (from > planes.count) from = planes.count;
    BitSink sink(out, capacity);
    // Deflate with a 32 KiB window; the fastest level (a reader ignores it).
    sink.Put(0x78, 8);
    sink.Put(0x01, 8);
    LiteralCode code;
    for (std::size_t p = 0; p < from; ++p) {
        const unsigned char* bytes = in + p * planes.bytes;
        const std::size_t size = p + 1 == planes.count ? n - p * planes.bytes : planes.bytes;
        const bool last = p + 1 == planes.count;
        code.Build(bytes, size);
        if (code.BlockBits() < 8 * StoredBytes(size))
            code.Write(sink, bytes, size, last);
        else
            WriteStored(sink, bytes, size, last);
    }
    if (from < planes.count) {
        // The deflater's blocks begin on a byte: an empty stored block gets
        // there, as a flush would.
        if (!sink.Aligned()) WriteStored(sink, nullptr, 0, false);
        sink.Align();
        const std::size_t rest = n - from * planes.bytes;
        const std::size_t packed = sink.Overflowed() ? 0
                                                     : d.CompressRaw(in + from * planes.bytes, rest,
                                                                     sink.End(), sink.Left());
        if (packed == 0) return 0;
        sink.Advance(packed);
    } else {
        sink.Align();
    }
    const std::uint32_t sum = Deflater::Adler32(in, n);
    for (int shift = 24; shift >= 0; shift -= 8) sink.Put((sum >> shift) & 0xFF, 8);
    sink.Align();
    return sink.Overflowed() ? 0 : sink.Size();
}

std::size_t ChooseFrom(Deflater& d, const unsigned char* in, std::size_t n, std::size_t elementSize,
                       unsigned char* scratch, std::size_t capacity) {
    const std::size_t whole = PlaneDeflate(d, in, n, elementSize, 0, scratch, capacity);
    if (whole == 0) return 0;
    // The most planes left to the hand-made blocks first: the least matching.
    for (std::size_t from = PlanesOf(n, elementSize).count; from > 0; --from) {
        const std::size_t size = PlaneDeflate(d, in, n, elementSize, from, scratch, capacity);
        if (size != 0 && size <= whole) return from;
    }
    return 0;
}

}  // namespace korvat::files
