// Arbitrary datagrams, in arbitrary sampling, range, format and divisor state,
// through the receive thread's own per-datagram code (Impl::Receive). Sends go
// to a hook, never to a socket. After every datagram the object must show
// exactly what a frame that passed its checks may change, and nothing for one
// that did not: a block is delivered only when its CRC matched, counters move
// only on valid data frames, strangers change nothing at all.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/impl.h"
#include "fuzz/check.h"
#include "fuzz/receive_input.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/send_hook.h"

using korvat::detail::Impl;
using namespace korvat::frame;
namespace kf = korvat::fuzz;
namespace net = korvat::net;

namespace {

// Checks the receive path against a second, independent reading of the same bytes. The input's
// header sets up a CKorvat and picks the sender, and the rest becomes the datagram, with its CRC
// repaired if asked. Feed takes a Snapshot, passes the datagram to Impl::Receive, works out from
// the raw words whether it should have been accepted, and compares the object with the snapshot.
// The send hook and the callbacks record into one Seen, whose counts Feed also compares before and
// after.
constexpr std::uint16_t kBoardPort = 7000;

struct Seen {
    int connected = 0;
    unsigned short connectedValue = 0;
    int ipSetted = 0;
    int di = 0;
    unsigned short diValue = 0;
    int ai = 0;
    unsigned short aiChannel = 0;
    // The pointer is kept, not the samples, so that Feed can check that the callback was handed
    // the object's own row for that channel.
    const float* aiVolts = nullptr;
    unsigned short aiCount = 0;
    // Sends through the hook.
    int sent = 0;
    std::array<std::uint8_t, kSendBufSize> lastSent{};
    int lastLen = 0;
    KorvatSockAddr lastDest{};
};

void OnConnected(void* u, unsigned short v) {
    auto* s = static_cast<Seen*>(u);
    ++s->connected;
    s->connectedValue = v;
}
void OnIpSetted(void* u) {
    ++static_cast<Seen*>(u)->ipSetted;
}
void OnDi(void* u, unsigned short v) {
    auto* s = static_cast<Seen*>(u);
    ++s->di;
    s->diValue = v;
}
void OnAi(void* u, unsigned short ch, float* volts, unsigned short count) {
    auto* s = static_cast<Seen*>(u);
    ++s->ai;
    s->aiChannel = ch;
    s->aiVolts = volts;
    s->aiCount = count;
}
void OnSend(void* u, const unsigned char* data, int len, const KorvatSockAddr& dest) {
    auto* s = static_cast<Seen*>(u);
    ++s->sent;
    s->lastLen = len;
    // A length outside the buffer is not copied but is still recorded, so Feed's comparison of
    // lastLen reports it instead of the hook overrunning lastSent.
    if (len > 0 && static_cast<std::size_t>(len) <= kSendBufSize)
        std::memcpy(s->lastSent.data(), data, static_cast<std::size_t>(len));
    s->lastDest = dest;
}

bool SameAddr(const KorvatSockAddr& a, const KorvatSockAddr& b) {
    return a.family == b.family && a.port == b.port && a.addr == b.addr;
}

// Unchanged means the same bits (a divisor of 0 gives infinities and NaNs).
bool SameBits(const float* a, const float* b, std::size_t n) {
    // With ==, an unchanged NaN would differ from itself, and a change from 0.0 to -0.0 would go
    // unnoticed.
    return std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b),
                       n * sizeof(float)) == 0;
}

// Maps group 0 to 3 to the four code arrays, returned as a pointer to rows. Row r of group g holds
// channel g * kGroupSize + r + 1.
short (*CodeRows(CKorvat& k, unsigned group))[kRowSize] {
    return group == 0   ? k.m_AICode1
           : group == 1 ? k.m_AICode2
           : group == 2 ? k.m_AICode3
                        : k.m_AICode4;
}

// What the object held before a datagram, to tell what the datagram changed.
struct Snapshot {
    short codes[4][kGroupSize][kRowSize];
    float volts[kChannels][kRowSize];
    unsigned counts[kChannels];
    unsigned pkgCnt, timerMark;
    unsigned char connected, ipSetted, sampling, range;
    unsigned short di;
    KorvatSockAddr dest;
};

void Take(CKorvat& k, Snapshot& s) {
    // The size comes from the snapshot's array, which covers the whole group; CodeRows returns a
    // pointer, and its sizeof would be only that of a pointer.
    for (unsigned g = 0; g < 4; ++g) std::memcpy(s.codes[g], CodeRows(k, g), sizeof s.codes[g]);
    std::memcpy(s.volts, k.m_fAIVolt, sizeof s.volts);
    for (std::size_t c = 0; c < kChannels; ++c) s.counts[c] = k.m_nChPkgCnt[c].load();
    s.pkgCnt = k.GetUdpPkgCnt();
    s.timerMark = k.GetUdpPkgTimerMark();
    s.connected = k.m_bBrdConnected.load();
    s.ipSetted = k.m_bBrdIPSetted.load();
    s.sampling = k.m_bSampling.load();
    s.range = k.m_AIRange.load();
    s.di = k.m_wBrdDIData.load();
    s.dest = k.m_RemoteAddr;
}

// One datagram through Impl::Receive, checked against what it may change.
void Feed(CKorvat& k, Seen& seen, Snapshot& before, const std::vector<std::uint8_t>& dgram,
          const net::SockAddrV4& source) {
    Take(k, before);
    const Seen seenBefore = seen;

    Impl::Receive(k, dgram.data(), dgram.size(), source);

    // The datagram as the handler saw it: zero beyond its end.
    std::array<std::uint8_t, kRcvBufSize> padded{};
    // A datagram larger than the receive buffer counts as never received: padded stays zero,
    // fromBoard becomes false, and everything below must be unchanged.
    const bool received = dgram.size() <= kRcvBufSize;
    if (received && !dgram.empty()) std::memcpy(padded.data(), dgram.data(), dgram.size());
    // Only the IP address decides, not the port. A datagram from port 7001 of the board's address
    // is therefore accepted, and the destination must follow it there.
    const bool fromBoard = received && source.addr == Impl::BoardAddr(k);
    const std::uint16_t sync = ReadWord(padded.data(), kPosSync);
    const std::uint16_t addr = ReadWord(padded.data(), kPosAddr);
    const std::uint16_t len = ReadWord(padded.data(), kPosLen);
    const bool toDataSteps =
        fromBoard && sync == SYNC_FRAME && addr >= 1 && addr <= kChannels && before.sampling;
    // The length test has to come first. Len can be as high as 65535, and DataCrcPos of such a
    // value would make CrcMatches read beyond padded.
    const bool validData =
        toDataSteps && len <= kMaxDataLen && CrcMatches(padded.data(), DataCrcPos(len));
    const bool validReply = fromBoard && !toDataSteps && sync == SYNC_REPLY && addr == 0 &&
                            len <= kMaxReplyLen && CrcMatches(padded.data(), ReplyCrcPos(len));
    // One pointer stands for all four callbacks, since the fuzz target registers either all of
    // them or none.
    const bool callbacks = k.m_pfnBrdAIGetData != nullptr;

    // Destination: every datagram from the board, nothing from anyone else.
    const KorvatSockAddr src = korvat::detail::ToPublic(source);
    FUZZ_CHECK(SameAddr(k.m_RemoteAddr, fromBoard ? src : before.dest));

    // Never changed by a datagram.
    FUZZ_CHECK(k.m_bSampling.load() == before.sampling);
    FUZZ_CHECK(k.m_AIRange.load() == before.range);

    // Data frames: ack, store, convert, deliver, count only when valid.
    const unsigned ch = validData ? addr : 0;
    FUZZ_CHECK(seen.sent == seenBefore.sent + (validData ? 1 : 0));
    if (validData) {
        std::uint8_t ack[kSendBufSize];
        // The expected bytes come from BuildAck too, so this checks which channel was acknowledged
        // and that the bytes reached the hook intact.
        const std::size_t n = BuildAck(ack, static_cast<std::uint16_t>(ch));
        FUZZ_CHECK(seen.lastLen == static_cast<int>(n));
        FUZZ_CHECK(std::memcmp(seen.lastSent.data(), ack, n) == 0);
        FUZZ_CHECK(SameAddr(seen.lastDest, src));
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        // Channels count from 1 and ch is 0 without a valid data frame, so then no counter may
        // move; ch 3 raises counts[2] alone.
        const unsigned expect = before.counts[c] + (c + 1 == ch ? 1u : 0u);
        FUZZ_CHECK(k.m_nChPkgCnt[c].load() == expect);
    }
    FUZZ_CHECK(seen.ai == seenBefore.ai + (validData && callbacks ? 1 : 0));
    if (validData && callbacks) {
        FUZZ_CHECK(seen.aiChannel == ch);
        FUZZ_CHECK(seen.aiVolts == k.m_fAIVolt[ch - 1]);
        FUZZ_CHECK(seen.aiCount == kSamplesPerFrame);
    }
    for (unsigned g = 0; g < 4; ++g) {
        for (unsigned r = 0; r < kGroupSize; ++r) {
            const short* row = CodeRows(k, g)[r];
            if (g * kGroupSize + r + 1 == ch) {
                for (std::size_t s = 0; s < kSamplesPerFrame; ++s)
                    FUZZ_CHECK(row[s] == ReadSample(padded.data(), s));
                FUZZ_CHECK(row[kSamplesPerFrame] == before.codes[g][r][kSamplesPerFrame]);
            } else {
                FUZZ_CHECK(std::memcmp(row, before.codes[g][r], sizeof before.codes[g][r]) == 0);
            }
        }
    }
    for (std::size_t c = 0; c < kChannels; ++c) {
        // The delivered row is rewritten; no other row is, and no entry past the block.
        const std::size_t from = c + 1 == ch ? kSamplesPerFrame : 0;
        FUZZ_CHECK(SameBits(&k.m_fAIVolt[c][from], &before.volts[c][from], kRowSize - from));
    }
    // Only channel 1's frames update the packet count and timer mark; a valid frame of another
    // channel must leave both as they were.
    if (ch == 1) {
        FUZZ_CHECK(k.GetUdpPkgCnt() == ReadSplit32(padded.data(), kPosPkgCntHi));
        FUZZ_CHECK(k.GetUdpPkgTimerMark() == ReadSplit32(padded.data(), kPosTimerMarkHi));
    } else {
        FUZZ_CHECK(k.GetUdpPkgCnt() == before.pkgCnt);
        FUZZ_CHECK(k.GetUdpPkgTimerMark() == before.timerMark);
    }

    // Replies: one state member and one callback, only when valid.
    const std::uint16_t cmd = ReadWord(padded.data(), kPosCmd);
    const std::uint16_t value = ReadWord(padded.data(), kPosValue);
    const bool connected = validReply && cmd == RPL_BRD_CONNECTED;
    const bool ipSetted = validReply && cmd == RPL_IP_SETTED;
    const bool di = validReply && cmd == RPL_DI_DATA;
    // The flag is reduced to 0 or 1 from the full 16-bit value: 256 must be stored as 1, although
    // its low byte is 0. The callback still gets the unreduced value.
    FUZZ_CHECK(k.m_bBrdConnected.load() == (connected ? (value != 0 ? 1 : 0) : before.connected));
    FUZZ_CHECK(k.m_bBrdIPSetted.load() == (ipSetted ? (value != 0 ? 1 : 0) : before.ipSetted));
    FUZZ_CHECK(k.m_wBrdDIData.load() == (di ? value : before.di));
    FUZZ_CHECK(seen.connected == seenBefore.connected + (connected && callbacks ? 1 : 0));
    FUZZ_CHECK(seen.ipSetted == seenBefore.ipSetted + (ipSetted && callbacks ? 1 : 0));
    FUZZ_CHECK(seen.di == seenBefore.di + (di && callbacks ? 1 : 0));
    if (connected && callbacks) FUZZ_CHECK(seen.connectedValue == value);
    if (di && callbacks) FUZZ_CHECK(seen.diValue == value);
}

// Writes the CRC that Len asks for, growing the datagram to hold it.
void FixCrc(std::vector<std::uint8_t>& d) {
    if (d.size() < kHeaderSize) d.resize(kHeaderSize, 0);
    const std::uint16_t len = ReadWord(d.data(), kPosLen);
    const std::size_t pos =
        ReadWord(d.data(), kPosSync) == SYNC_FRAME ? DataCrcPos(len) : ReplyCrcPos(len);
    // A CRC position outside the receive buffer leaves the datagram as it is, so oversized Len
    // values still reach the handler.
    if (pos + 2 > kRcvBufSize) return;
    if (d.size() < pos + 2) d.resize(pos + 2, 0);
    // Written last, because bytes added by the resize above can lie in the range the CRC covers.
    PutCrc(d.data(), pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf::ReceiveHeader h;
    if (!kf::ParseHeader(data, size, &h)) return -1;  // not worth keeping
    std::vector<std::uint8_t> dgram(data + kf::kHeaderBytes, data + size);
    if (h.flags & kf::kFixCrc) FixCrc(dgram);

    auto k = std::make_unique<CKorvat>();
    auto seen = std::make_unique<Seen>();
    const korvat::test::SendHooked hooked(*k, &OnSend, seen.get());
    if (h.flags & kf::kBoardNamed) {
        char ip[] = "127.0.0.1";
        k->SetPellixBrdLocalIPAddress(ip, kBoardPort);
    }
    if (h.flags & kf::kCallbacks) {
        k->SetCallBackBrdConnected(&OnConnected, seen.get());
        k->SetCallBackBrdIPSetted(&OnIpSetted, seen.get());
        k->SetCallBackBrdGetDIData(&OnDi, seen.get());
        k->SetCallBackBrdAIGetData(&OnAi, seen.get());
    }
    k->SetAnalogInputRange(h.range);
    k->m_nCodeFormat.store(h.codeFormat);
    for (auto* gains : {k->m_AIGain1, k->m_AIGain2, k->m_AIGain3, k->m_AIGain4})
        for (std::size_t i = 0; i < kGroupSize; ++i) gains[i].store(h.divisor);
    if (h.flags & kf::kSampling) k->StartSample();

    net::SockAddrV4 source;
    source.family = net::kAfInet;
    source.addr = Impl::BoardAddr(*k);
    source.port = net::HostToNet16(kBoardPort);
    switch (static_cast<kf::Source>(h.source % 3)) {
        case kf::Source::kBoard:
            break;
        case kf::Source::kBoardOtherPort:
            source.port = net::HostToNet16(kBoardPort + 1);
            break;
        case kf::Source::kStranger:
            source.addr = net::InetAddr("127.0.0.2");
            break;
    }

    auto before = std::make_unique<Snapshot>();
    const int times = (h.flags & kf::kTwice) ? 2 : 1;
    for (int t = 0; t < times; ++t) Feed(*k, *seen, *before, dgram, source);
    return 0;
}
