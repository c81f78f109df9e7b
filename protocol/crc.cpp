#include "protocol/crc.h"

namespace korvat::crc {

std::uint16_t Calc(const std::uint8_t* data, std::size_t len) { return CalcBytewise(data, len); }

}  // namespace korvat::crc
