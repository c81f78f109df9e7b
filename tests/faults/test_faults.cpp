// The driver against the simulated board over a faulty path: loss, bursts of
// flipped bits, duplicates, reordering, random rewrites and strangers, alone
// and together. Judged against what the board recorded and what the relay
// did: every block delivered is bit for bit one the board sent for that
// channel (or a rewrite that really passes every check), each valid arrival
// is delivered, acknowledged and counted exactly once, and nothing else is.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvat/korvat.h"
#include "faults/tamper.h"
#include "protocol/frame.h"
#include "sim/simulator.h"
#include "support/loopback.h"
#include "support/peer.h"

namespace korvat::test {
namespace {

using namespace korvat::frame;
using Block = std::array<std::int16_t, kSamplesPerFrame>;

constexpr std::uint64_t kRounds = 120;  // 3,840 frames per case
constexpr std::uint64_t kSignalSeed = 11;

struct Delivery {
    std::uint16_t channel;
    std::uint32_t pkgCnt;  // the getter's value at the callback; channel 1 only
    Block codes;
};

// The driver side: sampling starts from the Connected callback, on the
// receive thread, so no frame can slip between the start and the zeroing of
// the counters.
class Host {
  public:
    explicit Host(const Tamper& relay) {
        deliveries_.reserve(3 * kRounds * kChannels);
        k_->SetCallBackBrdAIGetData(&OnAI, this);
        k_->SetCallBackBrdConnected(&OnConnected, this);
        k_->SetCallBackBrdGetDIData(&OnDI, this);
        std::string ip = relay.Ip();
        if (k_->UdpServerInit(0, relay.Port(), ip.data()) != 1)
            throw std::runtime_error(k_->GetUdpLastError().szReason);
        k_->SetPellixBrdConnect();
    }
    ~Host() { k_->UdpServerDeInit(); }
    CKorvat& Driver() { return *k_; }
    std::size_t Count() const {
        std::lock_guard<std::mutex> g(lock_);
        return deliveries_.size();
    }
    std::vector<Delivery> Deliveries() const {
        std::lock_guard<std::mutex> g(lock_);
        return deliveries_;
    }
    unsigned DiCalls() const { return diCalls_.load(); }

  private:
    static void OnConnected(void* user, unsigned short value) {
        auto* self = static_cast<Host*>(user);
        if (value != 0 && !self->started_.exchange(true)) self->k_->StartSample();
    }
    static void OnDI(void* user, unsigned short) { ++static_cast<Host*>(user)->diCalls_; }
    static void OnAI(void* user, unsigned short channel, float*, unsigned short count) {
        auto* self = static_cast<Host*>(user);
        CKorvat& k = *self->k_;
        const unsigned r = (channel - 1u) % kGroupSize;
        const short* row = (channel - 1u) / kGroupSize == 0   ? k.m_AICode1[r]
                           : (channel - 1u) / kGroupSize == 1 ? k.m_AICode2[r]
                           : (channel - 1u) / kGroupSize == 2 ? k.m_AICode3[r]
                                                              : k.m_AICode4[r];
        Delivery d{channel, channel == 1 ? k.GetUdpPkgCnt() : 0u, {}};
        std::memcpy(d.codes.data(), row, sizeof d.codes);
        EXPECT_EQ(count, kSamplesPerFrame);
        std::lock_guard<std::mutex> g(self->lock_);
        self->deliveries_.push_back(d);
    }

    std::unique_ptr<CKorvat> k_ = std::make_unique<CKorvat>();
    std::atomic<bool> started_{false};
    std::atomic<unsigned> diCalls_{0};
    mutable std::mutex lock_;
    std::vector<Delivery> deliveries_;
};

// Would the driver take this datagram as a data frame while sampling?
bool Accepted(const std::vector<std::uint8_t>& d) {
    std::array<std::uint8_t, kRcvBufSize> b{};
    std::memcpy(b.data(), d.data(), std::min(d.size(), b.size()));
    const std::uint16_t ch = ReadWord(b.data(), kPosAddr);
    const std::uint16_t len = ReadWord(b.data(), kPosLen);
    return ReadWord(b.data(), kPosSync) == SYNC_FRAME && ch >= 1 && ch <= kChannels &&
           len <= kMaxDataLen && CrcMatches(b.data(), DataCrcPos(len));
}

Block CodesOf(const std::vector<std::uint8_t>& d) {
    std::array<std::uint8_t, kRcvBufSize> b{};
    std::memcpy(b.data(), d.data(), std::min(d.size(), b.size()));
    Block out;
    for (std::size_t s = 0; s < kSamplesPerFrame; ++s) out[s] = ReadSample(b.data(), s);
    return out;
}

struct Mix {
    const char* name;
    sim::Faults faults;
    TamperConfig tamper;
};
void PrintTo(const Mix& m, std::ostream* os) {
    *os << m.name;
}

class Faults : public ::testing::TestWithParam<Mix> {};

TEST_P(Faults, EveryValidArrivalAndNothingElse) {
    const Mix& mix = GetParam();
    if (mix.faults.foreign > 0 || mix.tamper.replay > 0) {
        KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES();
    }
    sim::Config cfg;
    cfg.pacing = sim::Pacing::kAcknowledged;
    cfg.window = 64;
    cfg.ackTimeoutMs = 20;  // lost frames are never acknowledged: do not wait long
    cfg.rounds = kRounds;
    cfg.signalSeed = kSignalSeed;
    cfg.diPeriodMs = 0;  // the board sends no DI reply of its own
    cfg.record = true;
    cfg.faults = mix.faults;
    sim::Simulator board(cfg);
    std::string why;
    ASSERT_TRUE(board.Start(&why)) << why;
    Tamper relay(board.Address(), board.Port(), mix.tamper);
    auto host = std::make_unique<Host>(relay);
    ASSERT_TRUE(board.WaitStreamDone(60000));
    // Everything the board sent has passed the relay, so its record is whole.
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto c = board.GetCounters();
            std::uint64_t sent = c.replies + c.foreign;
            for (const auto& ch : c.channel) sent += ch.sent;
            return relay.FromBoardCount() >= sent;
        },
        10000));

    const auto record = board.Record();
    const auto rewrites = relay.Rewrites();
    ASSERT_EQ(record.size(), kRounds * kChannels);

    // What should arrive intact: per frame of the record, and the rewrites
    // that happen to pass the checks (once in 65,536).
    std::map<std::pair<unsigned, std::uint32_t>, std::size_t> index;  // (channel, round)
    std::vector<int> owed(record.size());
    for (std::size_t i = 0; i < record.size(); ++i) {
        const auto& f = record[i];
        index[{f.channel, f.pkgCnt}] = i;
        owed[i] = f.fate == sim::Fate::kDuplicated                                   ? 2
                  : f.fate == sim::Fate::kDropped || f.fate == sim::Fate::kCorrupted ? 0
                                                                                     : 1;
    }
    std::vector<std::pair<unsigned, Block>> lucky;
    for (const auto& r : rewrites) {
        if (Accepted(r.original)) {
            const auto key = std::make_pair(ReadWord(r.original.data(), kPosAddr),
                                            ReadSplit32(r.original.data(), kPosPkgCntHi));
            ASSERT_TRUE(index.count(key));
            --owed[index[key]];
        }
        if (Accepted(r.sent))
            lucky.emplace_back(ReadWord(r.sent.data(), kPosAddr), CodesOf(r.sent));
    }
    std::size_t expected = lucky.size();
    for (int n : owed) expected += static_cast<std::size_t>(std::max(n, 0));

    // Every acknowledgement back at the board, then a moment for strays.
    auto acks = [&] {
        std::uint64_t n = 0;
        for (const auto& c : board.GetCounters().channel) n += c.acks;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return host->Count() >= expected && acks() >= expected; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CKorvat& k = host->Driver();
    k.UdpServerDeInit();  // no callback from here on

    // Each delivery is a block the board made for that channel, bit for bit.
    std::array<std::uint64_t, kChannels> perChannel{};
    std::uint32_t lastPkgCnt = 0;
    const auto deliveries = host->Deliveries();
    for (std::size_t d = 0; d < deliveries.size(); ++d) {
        const Delivery& got = deliveries[d];
        SCOPED_TRACE(testing::Message() << "delivery " << d << ", channel " << got.channel);
        ++perChannel[got.channel - 1];
        const std::uint64_t hash = sim::BlockHash(got.codes.data());
        bool matched = false;
        for (std::uint32_t round = 0; round < kRounds && !matched; ++round) {
            const std::size_t i = index[{got.channel, round}];
            if (record[i].hash != hash || owed[i] <= 0) continue;
            Block made;
            sim::BlockCodes(kSignalSeed, got.channel, record[i].rangeCode, record[i].rateCode,
                            round, made.data());
            ASSERT_EQ(made, got.codes);
            --owed[i];
            matched = true;
            if (got.channel == 1) {
                EXPECT_EQ(got.pkgCnt, round);
                lastPkgCnt = round;
            }
        }
        for (std::size_t l = 0; l < lucky.size() && !matched; ++l) {
            if (lucky[l].first != got.channel || lucky[l].second != got.codes) continue;
            lucky.erase(lucky.begin() + static_cast<std::ptrdiff_t>(l));
            matched = true;
            if (got.channel == 1) lastPkgCnt = got.pkgCnt;
        }
        ASSERT_TRUE(matched) << "a block nobody sent, or one more copy than arrived";
    }
    for (std::size_t i = 0; i < record.size(); ++i)
        ASSERT_EQ(owed[i], 0) << "not delivered: channel " << record[i].channel << " round "
                              << record[i].pkgCnt;
    EXPECT_TRUE(lucky.empty());

    // Counters and acknowledgements: exactly the accepted frames, per channel.
    const auto counters = board.GetCounters();
    for (unsigned ch = 1; ch <= kChannels; ++ch) {
        EXPECT_EQ(k.m_nChPkgCnt[ch - 1].load(), perChannel[ch - 1]) << "channel " << ch;
        EXPECT_EQ(counters.channel[ch - 1].acks, perChannel[ch - 1]) << "channel " << ch;
    }
    if (perChannel[0] > 0) {
        EXPECT_EQ(k.GetUdpPkgCnt(), lastPkgCnt);
    }
    // Strangers' connect and DI replies changed nothing.
    EXPECT_EQ(k.m_bBrdConnected.load(), 1);
    EXPECT_EQ(k.m_wBrdDIData.load(), 0);
    EXPECT_EQ(host->DiCalls(), 0u);

    // The faults asked for did happen.
    std::array<std::size_t, 5> fates{};
    for (const auto& f : record) ++fates[static_cast<std::size_t>(f.fate)];
    auto fate = [&](sim::Fate f) { return fates[static_cast<std::size_t>(f)]; };
    const struct {
        const char* what;
        bool asked;
        std::uint64_t happened;
    } seen[] = {
        {"dropped", mix.faults.drop > 0, fate(sim::Fate::kDropped)},
        {"corrupted", mix.faults.corrupt > 0, fate(sim::Fate::kCorrupted)},
        {"duplicated", mix.faults.duplicate > 0, fate(sim::Fate::kDuplicated)},
        {"reordered", mix.faults.reorder > 0, fate(sim::Fate::kReordered)},
        {"foreign", mix.faults.foreign > 0, relay.Strays()},
        {"rewritten", mix.tamper.rewrite > 0, rewrites.size()},
        {"replayed", mix.tamper.replay > 0, relay.Replayed()},
    };
    for (const auto& f : seen) EXPECT_EQ(f.happened > 0, f.asked) << f.what;
    EXPECT_EQ(relay.Strays(), counters.foreign);
}

// Fractions: drop, corrupt, duplicate, reorder, foreign, seed.
INSTANTIATE_TEST_SUITE_P(
    Mixes, Faults,
    ::testing::Values(
        Mix{"loss", {0.05, 0, 0, 0, 0, 1}, {}}, Mix{"bursts", {0, 0.10, 0, 0, 0, 2}, {}},
        Mix{"duplicates", {0, 0, 0.10, 0, 0, 3}, {}}, Mix{"reordering", {0, 0, 0, 0.10, 0, 4}, {}},
        Mix{"strangers", {0, 0, 0, 0, 0.10, 5}, {0, 0.10, 5}}, Mix{"rewrites", {}, {0.10, 0, 6}},
        Mix{"together", {0.03, 0.05, 0.05, 0.05, 0.05, 7}, {0.05, 0.05, 7}},
        Mix{"heavy", {0.15, 0.15, 0.15, 0.15, 0.15, 8}, {0.10, 0.10, 8}}),
    [](const testing::TestParamInfo<Mix>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvat::test
