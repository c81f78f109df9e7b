#include "protocol/crc.h"

#include <utility>

namespace korvat::crc {

namespace {
// The CRC register as one 16-bit word: the Lo table gives its high byte, the
// Hi table its low byte. Slice k is the register change of one byte followed
// by k zero bytes, so that N bytes fold into the register with N independent
// look-ups instead of a chain of N dependent ones.
constexpr std::size_t kSlices = 16;
using SliceTable = std::array<std::array<std::uint16_t, 256>, kSlices>;

constexpr SliceTable MakeSlices() {
    SliceTable s{};
    for (std::size_t i = 0; i < 256; ++i)
        s[0][i] = static_cast<std::uint16_t>(kTableHi[i] | (kTableLo[i] << 8));
    for (std::size_t k = 1; k < kSlices; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            s[k][i] = static_cast<std::uint16_t>((s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF]);
    return s;
}
constexpr SliceTable kSlice = MakeSlices();

// Folds N bytes (2 <= N <= kSlices) into the register at once.
template <std::size_t N, std::size_t... J>
inline unsigned FoldRest(const std::uint8_t* data, std::index_sequence<J...>) {
    return (0u ^ ... ^ kSlice[N - 3 - J][data[J + 2]]);
}
template <std::size_t N>
inline unsigned Fold(unsigned reg, const std::uint8_t* data) {
    return kSlice[N - 1][(data[0] ^ reg) & 0xFF] ^ kSlice[N - 2][data[1] ^ (reg >> 8)] ^
           FoldRest<N>(data, std::make_index_sequence<N - 2>{});
}
}  // namespace

std::uint16_t Calc(const std::uint8_t* data, std::size_t len) {
    unsigned reg = 0xFFFF;
    for (; len >= kSlices; len -= kSlices, data += kSlices) reg = Fold<kSlices>(reg, data);
    if (len >= 8) {  // short frames and the tail of long ones
        reg = Fold<8>(reg, data);
        len -= 8;
        data += 8;
    }
    for (; len > 0; --len, ++data) reg = (reg >> 8) ^ kSlice[0][(reg ^ *data) & 0xFF];
    // The frames carry the register with its bytes swapped.
    return static_cast<std::uint16_t>(((reg & 0xFF) << 8) | (reg >> 8));
}

}  // namespace korvat::crc
