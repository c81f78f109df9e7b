// The board commands: one frame each, built in the send buffer under the send lock.
#include <cstring>

#include "driver/impl.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

void Impl::SendCommand(CKorvat& k, std::uint16_t addr, std::uint16_t cmd,
                       const std::uint16_t* payload, std::size_t words) {
    std::lock_guard<std::mutex> lock(k.m_SendLock);
    const std::size_t n = BuildCommand(k.m_SendBuf, addr, cmd, payload, words);
    k.UdpSendTo(reinterpret_cast<char*>(k.m_SendBuf), static_cast<int>(n));
}

}  // namespace korvat::detail

using korvat::detail::Impl;
using namespace korvat::frame;

void CKorvat::SetPellixBrdConnect() {
    Impl::SendCommand(*this, ADDR_BOARD, CMD_BRD_CONNECT, nullptr, 0);
}

void CKorvat::SetPellixBrdLocalIPAddress(char* ip, int port) {
    // Only real dotted-decimal text is sent: anything else would strand the board.
    std::uint32_t addr = 0;
    if (!korvat::net::ParseIpv4(ip, &addr)) return;
    std::lock_guard<std::mutex> lock(m_SendLock);
    // Listen to the new address before the frame leaves: a quick board
    // answers from there at once.
    m_BoardAddr.store(addr, std::memory_order_relaxed);
    const std::size_t n = BuildAddressCommand(m_SendBuf, CMD_SET_LOCAL_IP, ip, port);
    UdpSendTo(reinterpret_cast<char*>(m_SendBuf), static_cast<int>(n));
    m_nAddrLen = 16;
    m_RemoteAddr = korvat::detail::ToPublic(
        korvat::net::MakeAddr(korvat::net::InetAddr(ip),
                              static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFF)));
}

void CKorvat::SetPellixBrdServerIPAddress(char* ip, int port) {
    if (!korvat::net::ParseIpv4(ip, nullptr)) return;
    std::lock_guard<std::mutex> lock(m_SendLock);
    const std::size_t n = BuildAddressCommand(m_SendBuf, CMD_SET_SERVER_IP, ip, port);
    UdpSendTo(reinterpret_cast<char*>(m_SendBuf), static_cast<int>(n));
}

void CKorvat::SetPellixBrdDOOutput(unsigned short /*unused*/, unsigned char value) {
    const std::uint16_t payload[2] = {value, 0};
    Impl::SendCommand(*this, ADDR_SAMPLING, CMD_DO_OUTPUT, payload, 2);
}

void CKorvat::SetSampleRate(unsigned short code) {
    if (code > 3) return;
    const std::uint16_t payload[1] = {code};
    Impl::SendCommand(*this, ADDR_RATE, CMD_SET_PARAM, payload, 1);
}

void CKorvat::SetAnalogInputRange(unsigned short code) {
    if (code > 2) return;
    m_AIRange.store(static_cast<unsigned char>(code), std::memory_order_relaxed);
    const std::uint16_t payload[1] = {code};
    Impl::SendCommand(*this, ADDR_RANGE, CMD_SET_PARAM, payload, 1);
}

void CKorvat::StartSample() {
    m_bSampling.store(1);
    Impl::SendCommand(*this, ADDR_SAMPLING, CMD_START_SAMPLE, nullptr, 0);
    for (auto& c : m_nChPkgCnt) c.store(0, std::memory_order_relaxed);
}

void CKorvat::StopSample() {
    m_bSampling.store(0);
    Impl::SendCommand(*this, ADDR_SAMPLING, CMD_STOP_SAMPLE, nullptr, 0);
}
