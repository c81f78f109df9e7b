// CRC-16/MODBUS as the board's frames carry it: the register's bytes swapped,
// so the high byte of the result is the first CRC byte on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvat::crc {

using Table = std::array<std::uint8_t, 256>;

// The classic Modbus high/low tables, generated from their rule: for each
// index run eight reflected steps of polynomial 0xA001; Hi takes the low
// byte of the result, Lo the high byte.
constexpr std::uint16_t ReflectedStep8(std::uint16_t t) {
    for (int bit = 0; bit < 8; ++bit)
        t = (t & 1) ? static_cast<std::uint16_t>((t >> 1) ^ 0xA001)
                    : static_cast<std::uint16_t>(t >> 1);
    return t;
}
constexpr Table MakeHi() {
    Table t{};
    for (std::size_t i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(ReflectedStep8(static_cast<std::uint16_t>(i)) & 0xFF);
    return t;
}
constexpr Table MakeLo() {
    Table t{};
    for (std::size_t i = 0; i < 256; ++i)
        t[i] = static_cast<std::uint8_t>(ReflectedStep8(static_cast<std::uint16_t>(i)) >> 8);
    return t;
}

inline constexpr Table kTableHi = MakeHi();
inline constexpr Table kTableLo = MakeLo();

static_assert(kTableHi[0] == 0x00 && kTableHi[1] == 0xC1 && kTableHi[2] == 0x81 &&
              kTableHi[3] == 0x40);
static_assert(kTableLo[0] == 0x00 && kTableLo[1] == 0xC0 && kTableLo[2] == 0xC1 &&
              kTableLo[3] == 0x01);

// The definition itself, one bit at a time and no table: what the tables
// and every faster routine are checked and measured against.
constexpr std::uint16_t CalcBitwise(const std::uint8_t* data, std::size_t len) {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t k = 0; k < len; ++k)
        reg = ReflectedStep8(static_cast<std::uint16_t>(reg ^ data[k]));
    return static_cast<std::uint16_t>((reg << 8) | (reg >> 8));
}

// The reference computation, one byte per step over the two tables.
constexpr std::uint16_t CalcBytewise(const std::uint8_t* data, std::size_t len) {
    std::uint8_t hi = 0xFF;
    std::uint8_t lo = 0xFF;
    for (std::size_t k = 0; k < len; ++k) {
        const std::uint8_t i = hi ^ data[k];
        hi = lo ^ kTableHi[i];
        lo = kTableLo[i];
    }
    return static_cast<std::uint16_t>((hi << 8) | lo);
}

// The computation used on every frame; same value as CalcBytewise.
std::uint16_t Calc(const std::uint8_t* data, std::size_t len);

}  // namespace korvat::crc
