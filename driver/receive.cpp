// The receive loop and reply frames.
#include <cstring>

#include "driver/impl.h"
#include "protocol/frame.h"

namespace korvat::detail {

using namespace korvat::frame;

unsigned Impl::RunLoop(Endpoint& ep) {
    CKorvat& k = *ep.owner;
    // Datagrams may arrive in batches; each is handled whole, callback
    // included, before the next, and a stop is seen between them.
    while (!ep.stopped.load(std::memory_order_relaxed)) {
        const std::uint8_t* data = nullptr;
        net::SockAddrV4 source;
        std::int64_t stampNs = 0;
        const long n = ep.socket.ReceiveNext(ep.batch, &data, &source, &stampNs);
        if (n == net::UdpSocket::kClosed) break;
        if (n < 0) continue;  // failed receive: no check, destination kept
        Take(k, data, static_cast<std::size_t>(n), source, &ep, stampNs);
    }
    return 0;
}

void Impl::Receive(CKorvat& k, const std::uint8_t* data, std::size_t len,
                   const net::SockAddrV4& source) {
    if (len > sizeof k.m_RcvBuf) return;
    Take(k, data, len, source, nullptr, 0);
}

void Impl::Take(CKorvat& k, const std::uint8_t* data, std::size_t len,
                const net::SockAddrV4& source, Endpoint* ep, std::int64_t stampNs) {
    // Read before the checks: the time it left the socket.
    const bool tapped = S(k).tapped.load(std::memory_order_relaxed);
    const auto received =
        tapped ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    Delivery d;
    {
        std::unique_lock<std::mutex> buffers;
        if (ep != nullptr) buffers = std::unique_lock<std::mutex>(ep->bufferLock);
        // Bytes past the end of the datagram read as 0.
        if (len > 0) std::memcpy(k.m_RcvBuf, data, len);
        std::memset(k.m_RcvBuf + len, 0, sizeof k.m_RcvBuf - len);
        d = HandleDatagram(k, source);
    }
    d.received = received;
    d.stamped = stampNs > 0 && tapped
                    ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stampNs))
                    : received;
    if (d.kind != Delivery::kNone) Deliver(k, d, ep);
}

Delivery Impl::HandleDatagram(CKorvat& k, const net::SockAddrV4& source) {
    // Only the board is listened to; a stranger cannot redirect the driver.
    if (source.addr != S(k).boardAddr.load(std::memory_order_relaxed)) return {};
    {
        std::lock_guard<std::mutex> lock(S(k).sendLock);
        k.m_RemoteAddr = ToPublic(source);
        k.m_nAddrLen = static_cast<int>(sizeof(net::SockAddrV4));
    }
    const std::uint8_t* b = k.m_RcvBuf;
    const std::uint16_t sync = ReadWord(b, kPosSync);
    const std::uint16_t addr = ReadWord(b, kPosAddr);
    if (sync == SYNC_FRAME && addr >= 1 && addr <= kChannels &&
        (k.m_bSampling.load(std::memory_order_relaxed) != 0 ||
         S(k).listenAfterStop.load(std::memory_order_relaxed)))
        return HandleDataFrame(k, addr);
    if (sync != SYNC_REPLY || addr != 0) return {};
    return HandleReply(k);
}

Delivery Impl::HandleReply(CKorvat& k) {
    const std::uint8_t* b = k.m_RcvBuf;
    const std::uint16_t len = ReadWord(b, kPosLen);
    if (len > kMaxReplyLen) return {};
    if (!CrcMatches(b, ReplyCrcPos(len))) return {};
    const std::uint16_t cmd = ReadWord(b, kPosCmd);
    const std::uint16_t value = ReadWord(b, kPosValue);
    if (cmd == RPL_BRD_CONNECTED) {
        // The flag is reduced to 0 or 1 but the callback gets the raw value: a reply of 5 stores 1
        // and delivers 5.
        k.m_bBrdConnected.store(value != 0 ? 1 : 0, std::memory_order_relaxed);
        return {Delivery::kConnected, value};
    }
    if (cmd == RPL_IP_SETTED) {
        k.m_bBrdIPSetted.store(value != 0 ? 1 : 0, std::memory_order_relaxed);
        return {Delivery::kIPSetted, value};
    }
    if (cmd == RPL_DI_DATA) {
        k.m_wBrdDIData.store(value, std::memory_order_relaxed);
        return {Delivery::kDIData, value};
    }
    return {};
}

namespace {
// The taps and the callback pair a delivery raises, read together under the
// callback lock.
template <typename... Args>
struct Listeners {
    driver::FrameTap frames;
    driver::ReplyTap replies;
    Slot<Args...> callback;
};
template <typename... Args>
Listeners<Args...> ListenersOf(const CKorvat& k, const State& s, CallbackPair<Args...> pair) {
    std::lock_guard<std::mutex> lock(s.callbackLock);
    return {s.frameTap, s.replyTap, {k.*pair.fn, k.*pair.user}};
}
}  // namespace

void Impl::Deliver(CKorvat& k, const Delivery& d, const Endpoint* ep) {
    // The tap is raised first; a tap that stopped the endpoint leaves the
    // object off limits, as a callback does.
    const auto stopped = [ep] {
        return ep != nullptr && ep->stopped.load(std::memory_order_relaxed);
    };
    const auto reply = [&](auto pair, driver::TapReply::Kind kind, auto... args) {
        const auto l = ListenersOf(k, S(k), pair);
        l.replies(driver::TapReply{kind, d.value});
        if (!stopped()) l.callback(args...);
    };
    switch (d.kind) {
        case Delivery::kConnected:
            reply(kConnectedPair, driver::TapReply::Kind::kConnected, d.value);
            return;
        case Delivery::kIPSetted:
            reply(kIPSettedPair, driver::TapReply::Kind::kIPSetted);
            return;
        case Delivery::kDIData:
            reply(kDIDataPair, driver::TapReply::Kind::kDIData, d.value);
            return;
        case Delivery::kAIData: {
            const std::uint16_t channel = d.value;
            const auto l = ListenersOf(k, S(k), kAIDataPair);
            if (l.frames) {
                driver::TapFrame f;
                f.channel = channel;
                f.pkgCnt = ReadSplit32(k.m_RcvBuf, kPosPkgCntHi);
                f.timerMark = ReadSplit32(k.m_RcvBuf, kPosTimerMarkHi);
                f.codes = CodeRow(k, channel);
                f.volts = k.m_fAIVolt[channel - 1];
                f.received = d.received;
                f.stamped = d.stamped;
                l.frames(f);
                if (stopped()) return;
            }
            l.callback(channel, k.m_fAIVolt[channel - 1],
                       static_cast<unsigned short>(kSamplesPerFrame));
            // The callback may have closed the endpoint; the object is then off limits.
            if (stopped()) return;
            k.m_nChPkgCnt[channel - 1].fetch_add(1, std::memory_order_relaxed);
            return;
        }
        case Delivery::kNone:
            return;
    }
}

}  // namespace korvat::detail
