// The board commands: one frame each, built in the send buffer under the send lock.
#include <cstring>

#include "driver/impl.h"
#include "protocol/board.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

void Impl::SendCommand(CKorvat& k, std::uint16_t addr, std::uint16_t cmd,
                       const std::uint16_t* payload, std::size_t words) {
    // The send buffer is shared by the commands, so the lock covers both filling and sending;
    // releasing it in between would let another thread overwrite the frame.
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    const std::size_t n = BuildCommand(k.m_SendBuf, addr, cmd, payload, words);
    SendTo(k, k.m_SendBuf, static_cast<int>(n));
}

void Impl::Connect(CKorvat& k) {
    SendCommand(k, ADDR_BOARD, CMD_BRD_CONNECT, nullptr, 0);
}

void Impl::SetBoardAddress(CKorvat& k, const char* ip, int port) {
    // Only real dotted-decimal text is sent: anything else would strand the board.
    std::uint32_t addr = 0;
    if (!net::ParseIpv4(ip, &addr)) return;
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    // Listen to the new address before the frame leaves: a quick board
    // answers from there at once.
    S(k).boardAddr.store(addr, std::memory_order_relaxed);
    const std::size_t n = BuildAddressCommand(k.m_SendBuf, CMD_SET_LOCAL_IP, ip, port);
    SendTo(k, k.m_SendBuf, static_cast<int>(n));
    k.m_nAddrLen = 16;
    k.m_RemoteAddr = ToPublic(net::MakeAddr(
        net::InetAddr(ip), static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFF)));
}

void Impl::SetServerAddress(CKorvat& k, const char* ip, int port) {
    // Text that does not parse as an address is dropped without telling the caller; the parsed
    // value itself is not needed here.
    if (!net::ParseIpv4(ip, nullptr)) return;
    std::lock_guard<std::mutex> lock(S(k).sendLock);
    const std::size_t n = BuildAddressCommand(k.m_SendBuf, CMD_SET_SERVER_IP, ip, port);
    SendTo(k, k.m_SendBuf, static_cast<int>(n));
}

void Impl::SetDOOutput(CKorvat& k, unsigned char value) {
    const std::uint16_t payload[2] = {value, 0};
    SendCommand(k, ADDR_SAMPLING, CMD_DO_OUTPUT, payload, 2);
}

void Impl::SetSampleRate(CKorvat& k, unsigned short code) {
    // kRateCodes is one past the highest code, so a code equal to it is ignored as well and no
    // frame goes out.
    if (code >= board::kRateCodes) return;
    const std::uint16_t payload[1] = {code};
    SendCommand(k, ADDR_RATE, CMD_SET_PARAM, payload, 1);
}

void Impl::SetAnalogInputRange(CKorvat& k, unsigned short code) {
    if (code >= board::kRangeCodes) return;
    // Convert reads this value for each sample, so the new range applies from the next sample
    // converted, without waiting for the board. A code refused above leaves it unchanged.
    k.m_AIRange.store(static_cast<unsigned char>(code), std::memory_order_relaxed);
    const std::uint16_t payload[1] = {code};
    SendCommand(k, ADDR_RANGE, CMD_SET_PARAM, payload, 1);
}

void Impl::StartSample(CKorvat& k) {
    // Raised before the command leaves, so that data arriving at once finds the flag already set.
    k.m_bSampling.store(1);
    SendCommand(k, ADDR_SAMPLING, CMD_START_SAMPLE, nullptr, 0);
    for (auto& c : k.m_nChPkgCnt) c.store(0, std::memory_order_relaxed);
}

void Impl::StopSample(CKorvat& k) {
    // Lowered before the command leaves, so the flag is already down while the last blocks may
    // still be on their way.
    k.m_bSampling.store(0);
    SendCommand(k, ADDR_SAMPLING, CMD_STOP_SAMPLE, nullptr, 0);
}

}  // namespace korvat::detail
