// The data path allocates nothing: a replaced global operator new counts what
// the driver's receive thread allocates while it handles a stream of data
// frames and replies over loopback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "support/peer.h"
#include "support/replace_alloc.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
// Set on the threads whose allocations count: the driver's receive thread
// from its first callback on.
thread_local bool t_watched = false;

bool Count(std::size_t, bool) {
    if (t_watched && g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return true;
}
[[maybe_unused]] const bool g_observing = (korvat::test::ObserveAllocations(&Count), true);

// Sanitizers and valgrind bring allocators of their own; counting through a
// replacement would measure them, or break them.
bool UnderValgrind() {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return true;
#endif
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

}  // namespace

namespace {

using namespace korvat;
using korvat::test::Peer;
using korvat::test::WaitFor;

struct Seen {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> replies{0};
};

void OnData(void* user, unsigned short, float*, unsigned short) {
    t_watched = true;
    static_cast<Seen*>(user)->frames.fetch_add(1, std::memory_order_relaxed);
}
void OnDI(void* user, unsigned short) {
    t_watched = true;
    static_cast<Seen*>(user)->replies.fetch_add(1, std::memory_order_relaxed);
}

TEST(NoAllocation, CountingSeesAnAllocation) {
    if (!korvat::test::AllocationsReplaced() || UnderValgrind())
        GTEST_SKIP() << "allocator replaced by the tool";
    t_watched = true;
    g_allocations = 0;
    g_counting = true;
    ::operator delete(::operator new(16));
    constexpr std::align_val_t kAlign{256};
    void* aligned = ::operator new(100, kAlign);
    g_counting = false;
    t_watched = false;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
    std::memset(aligned, 0xA5, 100);  // the whole block is usable
    ::operator delete(aligned, kAlign);
    EXPECT_EQ(g_allocations.load(), 2u);
}

TEST(NoAllocation, StreamOfDataFramesAndReplies) {
    if (!korvat::test::AllocationsReplaced() || UnderValgrind())
        GTEST_SKIP() << "allocator replaced by the tool";
    Peer board("127.0.0.1");
    auto k = std::make_unique<CKorvat>();
    Seen seen;
    k->SetCallBackBrdAIGetData(OnData, &seen);
    k->SetCallBackBrdGetDIData(OnDI, &seen);
    char ip[] = "127.0.0.1";
    ASSERT_EQ(k->UdpServerInit(0, board.Port(), ip), 1);
    const std::uint16_t port = detail::Impl::LocalPort(*k);
    k->StartSample();

    // One full frame per channel, and a DI reply.
    std::vector<std::array<std::uint8_t, frame::kDataFrameSize>> frames(frame::kChannels);
    std::vector<std::int16_t> samples(frame::kSamplesPerFrame);
    for (std::size_t c = 0; c < frames.size(); ++c) {
        for (std::size_t s = 0; s < samples.size(); ++s)
            samples[s] = static_cast<std::int16_t>(s * 61 + c * 7);
        frame::BuildDataFrame(frames[c].data(), static_cast<std::uint16_t>(c + 1),
                              static_cast<std::uint32_t>(c), 0, samples.data());
    }
    std::array<std::uint8_t, frame::kSendBufSize> reply{};
    const std::size_t replyLen = frame::BuildReply(reply.data(), frame::RPL_DI_DATA, 5);

    // Sends one round of every channel and a reply, then waits until the
    // driver has handled it all, so the socket queue never overflows.
    std::uint64_t wantFrames = 0, wantReplies = 0;
    auto round = [&] {
        for (const auto& f : frames) board.SendTo(f.data(), f.size(), port);
        board.SendTo(reply.data(), replyLen, port);
        wantFrames += frames.size();
        ++wantReplies;
        return WaitFor(
            [&] { return seen.frames.load() == wantFrames && seen.replies.load() == wantReplies; });
    };
    // The first round lets the receive thread mark itself and settle.
    ASSERT_TRUE(round());
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(round()) << "round " << i;
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u)
        << "allocations on the receive thread during " << 50 * frames.size() << " data frames";
    k->UdpServerDeInit();
}

}  // namespace
