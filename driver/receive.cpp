// The receive loop and reply frames.
#include <cstring>

#include "driver/impl.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

unsigned Impl::RunLoop(Endpoint& ep) {
    CKorvat& k = *ep.owner;
    while (!ep.stopped.load(std::memory_order_relaxed)) {
        std::memset(k.m_RcvBuf, 0, sizeof k.m_RcvBuf);
        net::SockAddrV4 source;
        const long n = ep.socket.Receive(k.m_RcvBuf, sizeof k.m_RcvBuf, &source);
        if (n == net::UdpSocket::kClosed) break;
        if (n < 0) continue;  // failed receive: no check, destination kept
        HandleDatagram(k, source, &ep);
    }
    return 0;
}

void Impl::Receive(CKorvat& k, const std::uint8_t* data, std::size_t len,
                   const net::SockAddrV4& source) {
    std::memset(k.m_RcvBuf, 0, sizeof k.m_RcvBuf);
    if (len > sizeof k.m_RcvBuf) return;
    if (len > 0) std::memcpy(k.m_RcvBuf, data, len);
    HandleDatagram(k, source, nullptr);
}

void Impl::HandleDatagram(CKorvat& k, const net::SockAddrV4& source, const Endpoint* ep) {
    // Only the board is listened to; a stranger cannot redirect the driver.
    if (source.addr != k.m_BoardAddr.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> lock(k.m_SendLock);
        k.m_RemoteAddr = ToPublic(source);
        k.m_nAddrLen = static_cast<int>(sizeof(net::SockAddrV4));
    }
    const std::uint8_t* b = k.m_RcvBuf;
    const std::uint16_t sync = ReadWord(b, kPosSync);
    const std::uint16_t addr = ReadWord(b, kPosAddr);
    if (sync == SYNC_FRAME && addr >= 1 && addr <= kChannels &&
        k.m_bSampling.load(std::memory_order_relaxed) != 0) {
        HandleDataFrame(k, addr, ep);
        return;
    }
    if (sync != SYNC_REPLY || addr != 0) return;
    HandleReply(k);
}

void Impl::HandleReply(CKorvat& k) {
    const std::uint8_t* b = k.m_RcvBuf;
    const std::uint16_t len = ReadWord(b, kPosLen);
    if (len > kMaxReplyLen) return;
    if (!CrcMatches(b, ReplyCrcPos(len))) return;
    const std::uint16_t cmd = ReadWord(b, kPosCmd);
    const std::uint16_t value = ReadWord(b, kPosValue);
    if (cmd == RPL_BRD_CONNECTED) {
        k.m_bBrdConnected.store(value != 0 ? 1 : 0, std::memory_order_relaxed);
        BrdConnectedProc fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(k.m_CallbackLock);
            fn = k.m_pfnBrdConnected;
            user = k.m_pBrdConnectedUser;
        }
        if (fn) fn(user, value);
    } else if (cmd == RPL_IP_SETTED) {
        k.m_bBrdIPSetted.store(value != 0 ? 1 : 0, std::memory_order_relaxed);
        BrdIPSettedProc fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(k.m_CallbackLock);
            fn = k.m_pfnBrdIPSetted;
            user = k.m_pBrdIPSettedUser;
        }
        if (fn) fn(user);
    } else if (cmd == RPL_DI_DATA) {
        k.m_wBrdDIData.store(value, std::memory_order_relaxed);
        BrdGetDIDataProc fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(k.m_CallbackLock);
            fn = k.m_pfnBrdGetDIData;
            user = k.m_pBrdGetDIDataUser;
        }
        if (fn) fn(user, value);
    }
}

}  // namespace korvat::detail
