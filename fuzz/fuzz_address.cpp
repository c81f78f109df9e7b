// Address text of any length and content and any port, through the two
// address commands with the send step hooked (a parsed address would really
// become the destination), and through the frame builder directly, since the
// commands now refuse the long texts that only the builder still sees.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/impl.h"
#include "fuzz/address_input.h"
#include "fuzz/check.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/send_hook.h"

using korvat::detail::Impl;
using namespace korvat::frame;
namespace kf = korvat::fuzz;
namespace net = korvat::net;

namespace {

constexpr std::size_t kPosPort = kPosCmd + 2;
constexpr std::size_t kPosText = kAddrCmdCrcPos - kAddrTextSize;
static_assert(kPosPort + 2 == kPosText);

struct Sent {
    int count = 0;
    unsigned char bytes[kSendBufSize] = {};
    int len = 0;
    KorvatSockAddr dest{};
};

void OnSend(void* u, const unsigned char* data, int len, const KorvatSockAddr& dest) {
    auto* s = static_cast<Sent*>(u);
    ++s->count;
    s->len = len;
    if (len > 0 && static_cast<std::size_t>(len) <= kSendBufSize)
        std::memcpy(s->bytes, data, static_cast<std::size_t>(len));
    s->dest = dest;
}

bool SameAddr(const KorvatSockAddr& a, const KorvatSockAddr& b) {
    return a.family == b.family && a.port == b.port && a.addr == b.addr;
}

// Four decimal numbers 0-255 joined by dots, no sign, no leading zero: the
// text inet_pton takes as IPv4.
bool IsDottedQuad(const char* t) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *t++ != '.') return false;
        if (*t < '0' || *t > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*t >= '0' && *t <= '9') {
            if (digits == 1 && v == 0) return false;
            v = v * 10 + static_cast<unsigned>(*t++ - '0');
            if (++digits > 3 || v > 255) return false;
        }
    }
    return *t == '\0';
}

// The 28-byte frame layout for one address command.
void CheckFrame(const unsigned char* f, std::size_t n, std::uint16_t cmd, const char* text,
                int port) {
    FUZZ_CHECK(n == kAddrCmdFrameSize);
    FUZZ_CHECK(ReadWord(f, kPosSync) == SYNC_FRAME);
    FUZZ_CHECK(ReadWord(f, kPosAddr) == ADDR_BOARD);
    FUZZ_CHECK(ReadWord(f, kPosLen) == kAddrCmdLen);
    FUZZ_CHECK(ReadWord(f, kPosCmd) == cmd);
    FUZZ_CHECK(ReadWord(f, kPosPort) == (static_cast<unsigned>(port) & 0xFFFF));
    const std::size_t taken = strnlen(text, kAddrTextSize);
    FUZZ_CHECK(std::memcmp(f + kPosText, text, taken) == 0);
    for (std::size_t i = taken; i < kAddrTextSize; ++i) FUZZ_CHECK(f[kPosText + i] == 0);
    FUZZ_CHECK(CrcMatches(f, kAddrCmdCrcPos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf::AddressInput in;
    if (!kf::ParseAddressInput(data, size, &in)) return -1;
    // The caller's text ends at its first zero byte.
    const std::string text(in.text.c_str());
    const std::uint16_t cmd = in.server ? CMD_SET_SERVER_IP : CMD_SET_LOCAL_IP;

    // The builder alone, into a buffer of exactly one frame.
    {
        auto buf = std::make_unique<unsigned char[]>(kAddrCmdFrameSize);
        const std::size_t n = BuildAddressCommand(buf.get(), cmd, text.c_str(), in.port);
        CheckFrame(buf.get(), n, cmd, text.c_str(), in.port);
    }

    // The public command, on an object whose board is at 127.0.0.1:7000.
    auto k = std::make_unique<CKorvat>();
    Sent sent;
    const korvat::test::SendHooked hooked(*k, &OnSend, &sent);
    char board[] = "127.0.0.1";
    k->SetPellixBrdLocalIPAddress(board, 7000);
    const KorvatSockAddr oldDest = k->m_RemoteAddr;
    const std::uint32_t oldBoard = Impl::BoardAddr(*k);
    sent = Sent{};

    std::string arg = text;  // the commands take char*
    if (in.server)
        k->SetPellixBrdServerIPAddress(arg.data(), in.port);
    else
        k->SetPellixBrdLocalIPAddress(arg.data(), in.port);
    FUZZ_CHECK(arg == text);  // the caller's text is left alone

    std::uint32_t parsed = 0;
    const bool ok = net::ParseIpv4(text.c_str(), &parsed);
    FUZZ_CHECK(ok == IsDottedQuad(text.c_str()));
    if (!ok) {
        FUZZ_CHECK(sent.count == 0);
        FUZZ_CHECK(SameAddr(k->m_RemoteAddr, oldDest));
        FUZZ_CHECK(Impl::BoardAddr(*k) == oldBoard);
        return 0;
    }
    FUZZ_CHECK(sent.count == 1);
    CheckFrame(sent.bytes, static_cast<std::size_t>(sent.len), cmd, text.c_str(), in.port);
    FUZZ_CHECK(SameAddr(sent.dest, oldDest));  // the frame goes to where the board was
    if (in.server) {
        FUZZ_CHECK(SameAddr(k->m_RemoteAddr, oldDest));
        FUZZ_CHECK(Impl::BoardAddr(*k) == oldBoard);
    } else {
        const auto port16 = static_cast<std::uint16_t>(static_cast<unsigned>(in.port) & 0xFFFF);
        const KorvatSockAddr want = korvat::detail::ToPublic(net::MakeAddr(parsed, port16));
        FUZZ_CHECK(SameAddr(k->m_RemoteAddr, want));
        FUZZ_CHECK(net::InetAddr(text.c_str()) == parsed);
        FUZZ_CHECK(Impl::BoardAddr(*k) == parsed);
        FUZZ_CHECK(k->m_nAddrLen == 16);
    }
    return 0;
}
