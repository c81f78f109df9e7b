// Datagrams that were all waiting when the receive thread started (on Linux
// one batch): each is handled whole, in arrival order, by the rules of a
// single receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/impl.h"
#include "protocol/frame.h"
#include "protocol/socket.h"
#include "support/loopback.h"
#include "support/peer.h"
#include "support/seams.h"

namespace {

using namespace korvat::frame;
using korvat::detail::Impl;
using korvat::test::Peer;
using korvat::test::ReceiveThreadsHeld;
using korvat::test::WaitFor;
using Bytes = std::vector<std::uint8_t>;

// Who sends a datagram: the board's address from two ports, or a stranger.
enum From { kA, kB, kStranger };

struct Queued {
    From from;
    Bytes bytes;
};

// A DI reply carrying value, padded to size bytes (0xA5) if longer.
Bytes Di(std::uint16_t value, std::size_t size = kReplyFrameSize) {
    Bytes b(kReplyFrameSize);
    BuildReply(b.data(), RPL_DI_DATA, value);
    if (size > b.size()) b.resize(size, 0xA5);
    return b;
}

// What a DI callback saw.
struct Seen {
    unsigned short value;
    std::uint16_t destPort;  // the destination's port (host order)
    bool bufferIsDatagram;   // m_RcvBuf held the datagram, zeros after it
};

// A driver object whose receive thread is held at its start until the
// datagrams are queued, a board on 127.0.0.1 with two ports, a stranger.
class Rig {
  public:
    Rig() : stranger_("127.0.0.2"), k_(std::make_unique<CKorvat>()) {
        k_->SetCallBackBrdGetDIData(&OnDi, this);
        char ip[] = "127.0.0.1";
        int rc = 0;
        {
            const ReceiveThreadsHeld held;
            rc = k_->UdpServerInit(0, a_.Port(), ip);
        }
        EXPECT_EQ(rc, 1);
        port_ = Impl::LocalPort(*k_);
    }
    ~Rig() { k_->UdpServerDeInit(); }

    CKorvat& Driver() { return *k_; }
    std::uint16_t PortOf(From f) const {
        return f == kA ? a_.Port() : f == kB ? b_.Port() : stranger_.Port();
    }
    void Queue(const std::vector<Queued>& datagrams) {
        for (const Queued& q : datagrams) {
            sent_.push_back(q.bytes);
            Peer& p = q.from == kA ? a_ : q.from == kB ? b_ : stranger_;
            p.SendTo(q.bytes, port_);
        }
    }
    void Start() { Impl::ResumeReceiveThread(*k_); }
    // Stops the object from the callback of the n-th DI reply (1-based).
    void StopInCallback(std::size_t n) { stopAt_ = n; }
    std::vector<Seen> WaitForEvents(std::size_t n) {
        WaitFor([&] { return Events().size() >= n; }, 10000);
        return Events();
    }
    // Once a datagram sent now has left the socket's queue, the thread has
    // handled everything queued before it: it receives only when its
    // batch is done. The stranger's datagram changes nothing.
    void WaitUntilIdle() {
        stranger_.SendTo(Di(0xDEAD), port_);
        EXPECT_TRUE(WaitFor([&] { return !korvat::net::WaitReadable(k_->m_Socket, 0); }, 10000));
    }
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> lock(lock_);
        return seen_;
    }

  private:
    static void OnDi(void* user, unsigned short value) {
        auto* self = static_cast<Rig*>(user);
        CKorvat& k = *self->k_;
        std::lock_guard<std::mutex> lock(self->lock_);
        Seen s{value, korvat::net::NetToHost16(Impl::Destination(k).port), false};
        // The datagram is the one of this value among those queued.
        for (const Bytes& b : self->sent_) {
            if (b.size() > kRcvBufSize || ReadWord(b.data(), kPosValue) != value) continue;
            s.bufferIsDatagram = std::memcmp(k.m_RcvBuf, b.data(), b.size()) == 0 &&
                                 std::all_of(k.m_RcvBuf + b.size(), k.m_RcvBuf + kRcvBufSize,
                                             [](unsigned char c) { return c == 0; });
        }
        self->seen_.push_back(s);
        if (self->seen_.size() == self->stopAt_) k.UdpServerDeInit();
    }

    Peer a_, b_{"127.0.0.1"}, stranger_;
    std::unique_ptr<CKorvat> k_;
    std::uint16_t port_ = 0;
    std::vector<Bytes> sent_;
    std::size_t stopAt_ = 0;
    std::mutex lock_;
    std::vector<Seen> seen_;
};

struct Expected {
    unsigned short value;
    From dest;  // the destination while its callback ran
};

TEST(BatchedReceive, Cases) {
    KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    struct Case {
        const char* name;
        std::vector<Queued> queue;
        std::vector<Expected> expect;
        From finalDest;
        std::size_t stopInCallback = 0;
    };
    std::vector<Queued> many;
    std::vector<Expected> manySeen;
    for (std::uint16_t v = 1; v <= 70; ++v) {  // more than two batches
        many.push_back({v % 2 ? kA : kB, Di(v, 12 + v)});
        manySeen.push_back({v, v % 2 ? kA : kB});
    }
    const Case cases[] = {
        {"in order, the destination following each",
         {{kA, Di(1)}, {kB, Di(2, 40)}, {kA, Di(3)}, {kB, Di(4, 13)}},
         {{1, kA}, {2, kB}, {3, kA}, {4, kB}},
         kB},
        {"strangers neither handled nor followed",
         {{kA, Di(1)}, {kStranger, Di(9)}, {kB, Di(2)}, {kStranger, Di(8)}},
         {{1, kA}, {2, kB}},
         kB},
        {"over 3000 bytes: a failed receive that keeps the destination",
         {{kA, Di(1)}, {kB, Di(7, 3001)}, {kA, Di(2)}, {kB, Di(6, 65507)}},
         {{1, kA}, {2, kA}},
         kA},
        {"3000 bytes are taken whole",
         {{kA, Di(1)}, {kB, Di(3000, 3000)}},
         {{1, kA}, {3000, kB}},
         kB},
        {"more datagrams than one batch holds", many, manySeen, kB},
        {"a stop in a callback ends the batch there",
         {{kA, Di(1)}, {kB, Di(2)}, {kA, Di(3)}, {kB, Di(4)}},
         {{1, kA}, {2, kB}},
         kB,
         2},
        {"a stop in the first callback", {{kB, Di(1)}, {kA, Di(2)}}, {{1, kB}}, kB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.Queue(c.queue);
        rig.StopInCallback(c.stopInCallback);
        rig.Start();
        rig.WaitForEvents(c.expect.size());
        if (c.stopInCallback != 0)
            rig.Driver().UdpServerDeInit();  // waits for the thread to end
        else
            rig.WaitUntilIdle();
        const std::vector<Seen> seen = rig.Events();
        ASSERT_EQ(seen.size(), c.expect.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE("callback " + std::to_string(i + 1));
            EXPECT_EQ(seen[i].value, c.expect[i].value);
            EXPECT_EQ(seen[i].destPort, rig.PortOf(c.expect[i].dest));
            EXPECT_TRUE(seen[i].bufferIsDatagram);
        }
        EXPECT_EQ(korvat::net::NetToHost16(Impl::Destination(rig.Driver()).port),
                  rig.PortOf(c.finalDest));
    }
}

// A stop from another thread while a batch is being handled: no callback
// runs once UdpServerDeInit has returned.
TEST(BatchedReceive, NoCallbackAfterDeInitReturns) {
    struct Shared {
        std::mutex lock;
        std::condition_variable cv;
        bool deInitStarted = false;
        std::atomic<bool> deInitReturned{false};
        std::atomic<int> calls{0};
        std::atomic<int> lateCalls{0};
    } shared;
    auto k = std::make_unique<CKorvat>();
    k->SetCallBackBrdGetDIData(
        [](void* user, unsigned short) {
            auto* s = static_cast<Shared*>(user);
            if (s->deInitReturned.load()) s->lateCalls.fetch_add(1);
            if (s->calls.fetch_add(1) == 0) {
                // The first callback holds the thread until the stop is on its way.
                std::unique_lock<std::mutex> lock(s->lock);
                s->cv.wait_for(lock, std::chrono::seconds(10), [s] { return s->deInitStarted; });
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        },
        &shared);
    Peer board;
    char ip[] = "127.0.0.1";
    {
        const ReceiveThreadsHeld held;
        ASSERT_EQ(k->UdpServerInit(0, board.Port(), ip), 1);
    }
    const std::uint16_t port = Impl::LocalPort(*k);
    for (std::uint16_t v = 1; v <= 20; ++v) board.SendTo(Di(v), port);
    Impl::ResumeReceiveThread(*k);
    ASSERT_TRUE(WaitFor([&] { return shared.calls.load() >= 1; }, 10000));
    {
        std::lock_guard<std::mutex> lock(shared.lock);
        shared.deInitStarted = true;
    }
    shared.cv.notify_all();
    k->UdpServerDeInit();
    shared.deInitReturned.store(true);
    const int callsAtReturn = shared.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shared.calls.load(), callsAtReturn);
    EXPECT_EQ(shared.lateCalls.load(), 0);
}

}  // namespace
