// Rounds put back in order from stream messages, as a reader of the stream
// sees them: resends, gaps, unreadable messages and the run's end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "publish/round_order.h"

namespace korvat::publish {
namespace {

constexpr unsigned kS = acquire::kSamplesPerBlock;

// A one-channel round message (channel 1), its volts all `round`; epoch
// and packet count as given.
std::vector<unsigned char> Round(std::uint64_t round, std::uint32_t epoch = 0,
                                 std::uint32_t count = 0) {
    std::vector<float> values(kS, static_cast<float>(round));
    std::int64_t time = 1000 + static_cast<std::int64_t>(round);
    acquire::Rows rows;
    rows.round = round;
    rows.columns = 1;
    rows.values = values.data();
    rows.receiveTimeNs = &time;
    rows.epoch = epoch;
    rows.pkgCnt = count;
    rows.haveCount = true;
    const unsigned channel = 1;
    RoundHeader h;
    h.board = "b";
    h.sampleRate = 10000;
    std::vector<unsigned char> out(MaxMessageBytes(1, 1));
    out.resize(EncodeRound(rows, &channel, h, out.data()));
    return out;
}

std::vector<unsigned char> End(std::uint64_t rounds) {
    RoundHeader h;
    h.board = "b";
    h.round = rounds;
    std::vector<unsigned char> out(MaxMessageBytes(1, 0));
    out.resize(EncodeEnd(h, out.data()));
    return out;
}

// What a reader hands out: "r" for a round that came, "-" for a lost one.
std::string TakeDue(RoundOrder& o, bool giveUpGaps = false) {
    std::string out;
    for (;;) {
        if (!o.Due() && !(giveUpGaps && o.Gap())) return out;
        const RoundOrder::Round r = o.Take();
        if (r.view) {
            float v[kS];
            EXPECT_TRUE(r.view->Volts(1, v));
            EXPECT_EQ(v[0], static_cast<float>(r.index));
            EXPECT_EQ(r.view->header.round, r.index);
        }
        out += (r.view ? std::to_string(r.index) : "-") + " ";
    }
}

TEST(RoundOrder, HandsOutRoundsInOrderWithMissingOnesAsLost) {
    struct Case {
        const char* what;
        std::vector<std::vector<unsigned char>> messages;
        std::size_t hold;
        bool giveUpGaps;
        std::string out;
        bool ended;
    } cases[] = {
        {"in order, from a round past 0",
         {Round(5), Round(6), Round(7)},
         4,
         false,
         "5 6 7 ",
         false},
        {"a resend out of order waits for its place",
         {Round(0), Round(2), Round(1)},
         4,
         false,
         "0 1 2 ",
         false},
        {"a resend of what was taken is dropped",
         {Round(0), Round(1), Round(0), Round(2)},
         4,
         false,
         "0 1 2 ",
         false},
        {"a gap waits while few rounds are behind it",
         {Round(0), Round(2), Round(3)},
         4,
         false,
         "0 ",
         false},
        {"... and is lost once more than hold wait",
         {Round(0), Round(2), Round(3), Round(4)},
         2,
         false,
         "0 - 2 3 4 ",
         false},
        {"... or once the caller gives it up", {Round(0), Round(3)}, 4, true, "0 - - 3 ", false},
        {"the end hands out what is missing up to it",
         {Round(0), Round(2), End(4)},
         64,
         false,
         "0 - 2 - ",
         true},
        {"a reader started after the end only ends", {End(7)}, 64, false, "", true},
        {"unreadable messages are dropped",
         {Round(0), {1, 2, 3}, Round(1)},
         4,
         false,
         "0 1 ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoundOrder o(c.hold);
        std::string out;
        std::uint64_t seq = 0;
        for (std::vector<unsigned char> m : c.messages) {
            o.Add(++seq, std::move(m));
            out += TakeDue(o);
        }
        out += TakeDue(o, c.giveUpGaps);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(o.Ended(), c.ended);
    }
}

TEST(RoundOrder, CountsWhatItDropsAndTellsWhatIsTaken) {
    RoundOrder o(64);
    EXPECT_EQ(o.Add(1, Round(3)), RoundOrder::Fate::kHeld);
    EXPECT_EQ(o.Add(2, Round(4)), RoundOrder::Fate::kHeld);
    EXPECT_EQ(o.Add(3, Round(2)), RoundOrder::Fate::kLate);  // before the first round read
    EXPECT_EQ(o.Add(4, Round(5), [](std::uint64_t r) { return r == 5; }),
              RoundOrder::Fate::kSkipped);
    EXPECT_EQ(o.Add(5, {0}), RoundOrder::Fate::kUnreadable);
    EXPECT_EQ(o.Late(), 1u);
    EXPECT_EQ(o.Skipped(), 1u);
    EXPECT_EQ(o.Unreadable(), 1u);
    EXPECT_EQ(o.First(), 3u);
    EXPECT_EQ(o.FirstHeldSeq(), 1u);
    const RoundOrder::Round r = o.Take();
    EXPECT_EQ(r.index, 3u);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(o.FirstHeldSeq(), 2u);
    o.Take();
    // Round 5 was skipped: taken as lost, after the latest message seen.
    const RoundOrder::Round lost = o.Take();
    EXPECT_EQ(lost.view, nullptr);
    EXPECT_EQ(lost.seq, 6u);
    EXPECT_EQ(o.Next(), 6u);

    // Round 7 stored before round 6 was sent again: what may be
    // acknowledged stops before round 7's message, not round 6's.
    EXPECT_EQ(o.Add(10, Round(7)), RoundOrder::Fate::kHeld);
    EXPECT_EQ(o.Add(11, Round(6)), RoundOrder::Fate::kHeld);
    EXPECT_EQ(o.FirstHeldSeq(), 10u);
    EXPECT_EQ(o.Take().seq, 11u);
    EXPECT_EQ(o.FirstHeldSeq(), 10u);
    EXPECT_EQ(o.Take().seq, 10u);
    EXPECT_EQ(o.FirstHeldSeq(), 12u);
}

TEST(RoundOrder, EpochsBeginWhereChannel1sCountBroke) {
    struct Rnd {
        std::uint64_t round;
        std::uint32_t epoch, count;
    };
    struct Case {
        const char* what;
        std::vector<Rnd> rounds;
        std::vector<std::vector<std::uint64_t>>
            epochs;  // first round, count before, count after, time
    } cases[] = {
        // The host numbers the epoch once later frames confirm the new
        // count, after it has sent the rounds before with the old number.
        {"a restarted count, confirmed three rounds on",
         {{0, 0, 100},
          {1, 0, 101},
          {2, 0, 102},
          {3, 0, 0},
          {4, 0, 1},
          {5, 0, 2},
          {6, 1, 3},
          {7, 1, 4}},
         {{3, 102, 0, 1003}}},
        {"numbered at once, after lost rounds",
         {{0, 0, 100}, {1, 0, 101}, {3, 1, 7}, {4, 1, 8}},
         {{3, 101, 7, 1003}}},
        {"a count that goes on: the epoch begins where its number rose",
         {{0, 0, 5}, {1, 0, 6}, {2, 1, 7}, {3, 1, 8}},
         {{2, 6, 7, 1002}}},
        {"a second epoch looks back no further than the first",
         {{0, 0, 10}, {1, 0, 0}, {2, 1, 1}, {3, 1, 2}, {4, 2, 3}},
         {{1, 10, 0, 1001}, {4, 2, 3, 1004}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoundOrder o(64);
        std::uint64_t seq = 0;
        for (const Rnd& r : c.rounds) o.Add(++seq, Round(r.round, r.epoch, r.count));
        while (o.Due() || o.Gap()) o.Take();
        std::vector<std::vector<std::uint64_t>> got;
        for (const acquire::Epoch& e : o.Epochs())
            got.push_back({e.firstRound, e.countBefore, e.countAfter,
                           static_cast<std::uint64_t>(e.hostTimeNs)});
        EXPECT_EQ(got, c.epochs);
    }
}

}  // namespace
}  // namespace korvat::publish
