// Analog data frames: check, acknowledge, store, convert, deliver, count.
#include <bit>
#include <cstring>

#include "driver/impl.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

// Samples are copied byte for byte into the code rows.
static_assert(std::endian::native == std::endian::little, "code rows assume a little-endian host");

void Impl::Ack(CKorvat& k, std::uint16_t channel) {
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    const std::size_t n = BuildAck(k.m_SendBuf, channel);
    SendTo(k, k.m_SendBuf, static_cast<int>(n));
}

short* Impl::CodeRow(CKorvat& k, std::uint16_t channel) {
    const unsigned group = (channel - 1u) / kGroupSize;
    short(*codes)[kRowSize] = group == 0   ? k.m_AICode1
                              : group == 1 ? k.m_AICode2
                              : group == 2 ? k.m_AICode3
                                           : k.m_AICode4;
    return codes[(channel - 1u) % kGroupSize];
}

Delivery Impl::HandleDataFrame(CKorvat& k, std::uint16_t channel) {
    const std::uint8_t* b = k.m_RcvBuf;
    const std::uint16_t len = ReadWord(b, kPosLen);
    if (len > kMaxDataLen) return {};
    if (!CrcMatches(b, DataCrcPos(len))) return {};
    Ack(k, channel);
    if (channel == 1) {
        k.m_nUdpPkgTimerMark.store(ReadSplit32(b, kPosTimerMarkHi), std::memory_order_relaxed);
        k.m_nUdpPkgCnt.store(ReadSplit32(b, kPosPkgCntHi), std::memory_order_relaxed);
    }
    const unsigned group = (channel - 1u) / kGroupSize;
    const auto r = static_cast<unsigned char>((channel - 1u) % kGroupSize);
    std::memcpy(CodeRow(k, channel), b + kPosSamples, kSampleBytes);
    Convert(k, group, r);
    // Callback and count follow in Deliver, once the buffers are released.
    return {Delivery::kAIData, channel};
}

}  // namespace korvat::detail
