// Input of the address fuzzer: which command, the port, then the address text
// (any bytes; a zero byte ends the text as it would for a C caller). Shared by
// the fuzzer and by the program that writes its seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvat::fuzz {

struct AddressInput {
    bool server = false;  // SetPellixBrdServerIPAddress, else SetPellixBrdLocalIPAddress
    std::int32_t port = 0;
    std::string text;  // may hold zero bytes
};

inline constexpr std::size_t kAddressHeaderBytes = 5;

inline bool ParseAddressInput(const std::uint8_t* data, std::size_t size, AddressInput* in) {
    if (size < kAddressHeaderBytes) return false;
    in->server = (data[0] & 1) != 0;
    std::memcpy(&in->port, data + 1, 4);
    in->text.assign(reinterpret_cast<const char*>(data) + kAddressHeaderBytes,
                    size - kAddressHeaderBytes);
    return true;
}

inline std::vector<std::uint8_t> WriteAddressInput(const AddressInput& in) {
    std::vector<std::uint8_t> out(kAddressHeaderBytes + in.text.size());
    out[0] = in.server ? 1 : 0;
    std::memcpy(out.data() + 1, &in.port, 4);
    std::memcpy(out.data() + kAddressHeaderBytes, in.text.data(), in.text.size());
    return out;
}

}  // namespace korvat::fuzz
