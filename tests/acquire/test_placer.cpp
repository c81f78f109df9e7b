// The placement rules driven directly: each case hands the placer blocks
// with their counts and arrival times on a clock the test sets, so that the
// time-bounded rules are exact (a jump the elapsed time allows is filled, the
// same jump sooner begins an epoch; a reconnect places its silence by time).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquire/placement.h"

namespace korvat::test {
namespace {

using acquire::Placed;
using acquire::Placer;
using Fate = Placed::Fate;

constexpr unsigned kOthers = 0;    // channels 2-32 of the round, in order
constexpr unsigned kResume = 100;  // a reconnect (Placer::Resume)
constexpr std::int64_t kNoEpoch = -1;

// One block handed to the placer (or a resume), and where it must go.
struct Step {
    unsigned channel;
    std::uint32_t pkg;  // channel 1's count; for kOthers the count their round must carry
    double atMs;        // arrival on the test's clock
    Fate fate;
    std::int64_t round = -1;            // for kTaken
    std::int64_t gaps = 0;              // change of the missing channel-1 counts
    std::int64_t epochFrom = kNoEpoch;  // an epoch begun here, from this round
    bool again = false;                 // the channel's previous samples once more
};

struct Case {
    const char* name;
    std::function<std::vector<Step>()> steps;
    bool arrivalOrder = false;
    std::int64_t countStep = 1;
};

constexpr double kRoundsPerSecond = 1000;  // a round a millisecond
constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;

// Channel 1 from count `from` for rounds [r0, r0 + n), a millisecond apart
// from atMs on.
std::vector<Step> Ch1Run(std::uint32_t from, std::int64_t r0, int n, double atMs) {
    std::vector<Step> s;
    for (int k = 0; k < n; ++k)
        s.push_back({1, from + static_cast<std::uint32_t>(k), atMs + k, Fate::kTaken, r0 + k});
    return s;
}
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Case kCases[] = {
    {"counts stepping by one: a round each, the others following",
     [] {
         return std::vector<Step>{{1, 10, 0, Fate::kTaken, 0},
                                  {kOthers, 10, 0, Fate::kTaken, 0},
                                  {1, 11, 1, Fate::kTaken, 1},
                                  {kOthers, 11, 1, Fate::kTaken, 1},
                                  {1, 12, 2, Fate::kTaken, 2}};
     }},
    {"blocks before the first channel-1 frame are unplaced",
     [] {
         return std::vector<Step>{{2, 0, 0, Fate::kUnplaced},
                                  {32, 0, 0, Fate::kUnplaced},
                                  {1, 7, 1, Fate::kTaken, 0},
                                  {kOthers, 7, 1, Fate::kTaken, 0}};
     }},
    {"a step within the fill step is a gap, filled at once",
     [] {
         return std::vector<Step>{{1, 0, 0, Fate::kTaken, 0},
                                  {1, 1, 1, Fate::kTaken, 1},
                                  {1, 7, 7, Fate::kTaken, 7, 5},
                                  {kOthers, 7, 7, Fate::kTaken, 7}};
     }},
    {"a jump the elapsed time allows is filled once confirmed; its frames meanwhile dropped",
     [] {
         return std::vector<Step>{{1, 0, 0, Fate::kTaken, 0},
                                  {1, 1, 1, Fate::kTaken, 1},
                                  {1, 101, 300, Fate::kUnconfirmed},
                                  {kOthers, 101, 300, Fate::kUnconfirmed},
                                  {1, 102, 301, Fate::kUnconfirmed},
                                  {1, 103, 302, Fate::kUnconfirmed},
                                  {1, 104, 303, Fate::kTaken, 104, 102},
                                  {kOthers, 104, 303, Fate::kTaken, 104}};
     }},
    {"the same jump sooner than the time allows begins an epoch",
     [] {
         return std::vector<Step>{
             {1, 0, 0, Fate::kTaken, 0},        {1, 1, 1, Fate::kTaken, 1},
             {1, 101, 2, Fate::kTaken, 2},      {1, 102, 3, Fate::kTaken, 3},
             {1, 103, 4, Fate::kTaken, 4},      {1, 104, 5, Fate::kTaken, 5, 0, 2},
             {kOthers, 104, 5, Fate::kTaken, 5}};
     }},
    {"an outlier far ahead is placed by arrival and the count goes on",
     [] {
         return Join(
             {Ch1Run(0, 0, 3, 0), {{1, 5000, 3, Fate::kTaken, 3}, {1, 4, 4, Fate::kTaken, 4, 1}}});
     }},
    {"a count that restarts is confirmed as an epoch",
     [] {
         return Join(
             {Ch1Run(0, 0, 12, 0), Ch1Run(0, 12, 3, 12), {{1, 3, 15, Fate::kTaken, 15, 0, 12}}});
     }},
    {"a late channel-1 frame goes into its round, which had none",
     [] {
         return std::vector<Step>{{1, 0, 0, Fate::kTaken, 0},
                                  {kOthers, 0, 0, Fate::kTaken, 0},
                                  {kOthers, 1, 1, Fate::kTaken, 1},
                                  {1, 2, 2, Fate::kTaken, 2, 1},
                                  {1, 1, 2, Fate::kTaken, 1, -1}};
     }},
    {"a stale channel-1 frame, its round complete, is late",
     [] {
         return Join({Ch1Run(0, 0, 4, 0), {{1, 1, 3, Fate::kLate}}});
     }},
    {"a block repeated within its round is a duplicate",
     [] {
         return std::vector<Step>{{1, 5, 0, Fate::kTaken, 0},
                                  {1, 5, 0, Fate::kDuplicate},
                                  {2, 5, 0, Fate::kTaken, 0},
                                  {2, 5, 0, Fate::kDuplicate, -1, 0, kNoEpoch, true}};
     }},
    {"a reconnect places the silence by host time",
     [] {
         return std::vector<Step>{
             {1, 0, 0, Fate::kTaken, 0},          {1, 1, 1, Fate::kTaken, 1},
             {kResume, 0, 1, Fate::kTaken},       {2, 0, 40, Fate::kUnplaced},
             {1, 0, 51, Fate::kTaken, 51, 0, 51}, {kOthers, 0, 51, Fate::kTaken, 51}};
     }},
    {"a count stepping by 2 falls back to arrival order",
     [] {
         std::vector<Step> s{{1, 0, 0, Fate::kTaken, 0}};
         // Each step of 2 is a gap of one, until eight alike tell otherwise.
         for (std::uint32_t k = 1; k < 8; ++k)
             s.push_back({1, 2 * k, static_cast<double>(k), Fate::kTaken, 2 * k, 1});
         s.push_back({1, 16, 8, Fate::kTaken, 15});
         s.push_back({kOthers, 16, 8, Fate::kTaken, 15});
         s.push_back({1, 18, 9, Fate::kTaken, 16});
         return s;
     },
     true, 2},
};

TEST(Placer, TheRulesPlaceEachBlock) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Placer placer;
        placer.SetRoundsPerSecond(kRoundsPerSecond);
        float serial = 0;
        std::vector<std::vector<float>> last(acquire::kChannels + 1,
                                             std::vector<float>(acquire::kSamplesPerBlock));
        const std::vector<Step> steps = c.steps();
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const Step& s = steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            if (s.channel == kResume) {
                placer.Resume();
                continue;
            }
            const auto at = kT0 + static_cast<std::int64_t>(s.atMs * 1e6);
            const unsigned from = s.channel == kOthers ? 2 : s.channel;
            const unsigned to = s.channel == kOthers ? acquire::kChannels : s.channel;
            for (unsigned ch = from; ch <= to; ++ch) {
                std::vector<float>& volts = last[ch];
                if (!s.again) volts.assign(volts.size(), ++serial);
                const std::uint32_t pkg = ch == 1 ? s.pkg : 0;
                const Placed p = placer.Place(ch, pkg, pkg * 10 + 3, volts.data(), at);
                ASSERT_EQ(p.fate, s.fate) << "channel " << ch;
                if (s.fate != Fate::kTaken) continue;
                EXPECT_EQ(p.round, static_cast<std::uint64_t>(s.round)) << "channel " << ch;
                EXPECT_EQ(p.pkgCnt, s.pkg) << "channel " << ch;
                if (ch == 1) {
                    EXPECT_EQ(p.timerMark, s.pkg * 10 + 3);
                    EXPECT_EQ(p.gapChange, s.gaps);
                }
                EXPECT_EQ(p.epochBegun, s.epochFrom != kNoEpoch);
                if (p.epochBegun) {
                    EXPECT_EQ(placer.LastEpoch().firstRound,
                              static_cast<std::uint64_t>(s.epochFrom));
                    EXPECT_EQ(placer.LastEpoch().hostTimeNs <= at, true);
                }
            }
        }
        EXPECT_EQ(placer.ArrivalOrder(), c.arrivalOrder);
        EXPECT_EQ(placer.CountStep(), c.countStep);
    }
}

}  // namespace
}  // namespace korvat::test
