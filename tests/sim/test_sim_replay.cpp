// Replays: codes recovered exactly from recorded volts, and recordings that
// cannot be played refused with the first bad cell named.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "files/csv_cells.h"
#include "files/replay_read.h"
#include "protocol/board.h"
#include "sim/replay.h"
#include "sim/signal.h"

namespace korvat::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float HostVolts(int code, unsigned range) {
    const board::Range r = board::RangeOf(range);
    return static_cast<float>(static_cast<float>(code / 32768.0) * r.scale + r.offset);
}

TEST(Replay, EveryCodeOfEveryRangeComesBackFromItsVolts) {
    for (unsigned range = 0; range < board::kRangeCodes; ++range) {
        for (int code = -32768; code <= 32767; ++code) {
            std::int16_t back = 0;
            ASSERT_TRUE(sim::Replay::CodeOf(HostVolts(code, range), range, &back)) << code;
            ASSERT_EQ(back, code) << "range " << range;
            // And the volts read back are the host's, bit for bit.
            ASSERT_EQ(sim::Replay::VoltsOf(back, range), HostVolts(code, range)) << code;
        }
        // Between two codes' volts, and outside the range: no code.
        const float between = (HostVolts(100, range) + HostVolts(101, range)) / 2;
        std::int16_t c = 0;
        EXPECT_FALSE(sim::Replay::CodeOf(between, range, &c));
        EXPECT_FALSE(
            sim::Replay::CodeOf(static_cast<float>(board::RangeOf(range).High() + 1), range, &c));
        EXPECT_FALSE(sim::Replay::CodeOf(kNaN, range, &c));
    }
}

// Three rounds of channels 3 and 1; round 1 lost whole, channel 1's block of
// round 2 lost.
TEST(Replay, KeepsLostBlocksAndRoundsApart) {
    sim::ReplayBuilder b({3, 1}, 2, 10'000);
    ASSERT_TRUE(b.Valid()) << b.Error();
    for (std::uint64_t n = 0; n < 1500; ++n) {
        const auto round = n / 500;
        const float row[2] = {round == 1 ? kNaN : HostVolts(static_cast<int>(n) - 700, 2),
                              round >= 1 ? kNaN : HostVolts(-static_cast<int>(n), 2)};
        ASSERT_TRUE(b.AddRow(n, row)) << n << ": " << b.Error();
    }
    const auto r = b.Finish();
    ASSERT_TRUE(r) << b.Error();
    EXPECT_EQ(r->Rounds(), 3u);
    EXPECT_EQ(r->RangeCode(), 2u);
    EXPECT_FALSE(r->RoundLost(0));
    EXPECT_TRUE(r->RoundLost(1));
    EXPECT_FALSE(r->RoundLost(2));
    ASSERT_NE(r->Block(2, 3), nullptr);
    EXPECT_EQ(r->Block(2, 3)[499], 1499 - 700);
    EXPECT_EQ(r->Block(0, 1)[7], -7);
    EXPECT_EQ(r->Block(2, 1), nullptr);
    EXPECT_EQ(r->Block(0, 2), nullptr);  // not recorded
    EXPECT_FALSE(r->Has(2));
}

// Rows absent for whole rounds (a recording whose gap was not filled) are
// lost rounds too.
TEST(Replay, RowsMissingForWholeRoundsAreLostRounds) {
    sim::ReplayBuilder b({1}, 1, 1'000);
    const float v = HostVolts(5, 1);
    for (std::uint64_t n : {0, 500 * 3}) {
        for (std::uint64_t s = 0; s < 500; ++s) ASSERT_TRUE(b.AddRow(n + s, &v)) << b.Error();
    }
    const auto r = b.Finish();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Rounds(), 4u);
    EXPECT_TRUE(r->RoundLost(1));
    EXPECT_TRUE(r->RoundLost(2));
    EXPECT_FALSE(r->RoundLost(3));
}

// A triggered window begins and ends part-way through rounds: taken only
// when asked for, its rows in place and the codes beyond it 0; inside it a
// block is still lost whole or not at all.
TEST(Replay, AWindowBeginsAndEndsPartWayOnlyWhenAskedFor) {
    const std::uint64_t from = 1416;  // round 2, row 416
    const std::uint64_t last = 2700;  // one past the window: round 5, row 200
    {
        sim::ReplayBuilder b({1}, 1, 10'000);
        const float v = HostVolts(1, 1);
        EXPECT_FALSE(b.AddRow(from, &v));
        EXPECT_NE(b.Error().find("does not begin with a whole block"), std::string::npos);
    }
    sim::ReplayBuilder b({1}, 1, 10'000);
    b.AcceptWindow();
    for (std::uint64_t n = from; n < last; ++n) {
        // Round 3 lost whole.
        const float v = n / 500 == 3 ? kNaN : HostVolts(static_cast<int>(n), 1);
        ASSERT_TRUE(b.AddRow(n, &v)) << n << ": " << b.Error();
    }
    const auto r = b.Finish();
    ASSERT_TRUE(r) << b.Error();
    EXPECT_EQ(r->FirstRound(), 2u);
    EXPECT_EQ(r->Rounds(), 4u);
    EXPECT_EQ(r->WindowStart(), 416u);
    EXPECT_EQ(r->WindowRows(), last - from);
    ASSERT_NE(r->Block(0, 1), nullptr);
    EXPECT_EQ(r->Block(0, 1)[415], 0);
    EXPECT_EQ(r->Block(0, 1)[416], 1416);
    EXPECT_EQ(r->Block(1, 1), nullptr);
    ASSERT_NE(r->Block(3, 1), nullptr);
    EXPECT_EQ(r->Block(3, 1)[199], 2699);
    EXPECT_EQ(r->Block(3, 1)[200], 0);

    sim::ReplayBuilder part({1}, 1, 10'000);
    part.AcceptWindow();
    for (std::uint64_t n = from; n < 1600; ++n) {
        const float v = n >= 1550 ? kNaN : HostVolts(1, 1);
        if (!part.AddRow(n, &v)) break;
    }
    EXPECT_NE(part.Error().find("lost in part only"), std::string::npos) << part.Error();
}

// A gap of a day is a day of lost rounds, stored as nothing; a jump beyond
// the longest recording the tool makes is refused at its row, at once.
TEST(Replay, AGapInTimeIsLostRoundsUpToTheLongestRecording) {
    const float v = HostVolts(5, 1);
    sim::ReplayBuilder day({1}, 1, 10'000);
    const std::uint64_t later = 10'000ULL * 86'400;  // a day on, a round's first sample
    for (std::uint64_t n : {std::uint64_t{0}, later})
        for (std::uint64_t s = 0; s < 500; ++s) ASSERT_TRUE(day.AddRow(n + s, &v)) << day.Error();
    const auto r = day.Finish();
    ASSERT_TRUE(r) << day.Error();
    EXPECT_EQ(r->Rounds(), later / 500 + 1);
    EXPECT_TRUE(r->RoundLost(1));
    EXPECT_TRUE(r->RoundLost(later / 500 - 1));
    EXPECT_EQ(r->Block(later / 500 - 1, 1), nullptr);
    ASSERT_NE(r->Block(later / 500, 1), nullptr);
    EXPECT_EQ(r->Block(later / 500, 1)[499], 5);

    for (const std::uint64_t jump : {10'000ULL * 1'000'000'000ULL, 10'000'000'000'000ULL}) {
        SCOPED_TRACE(jump);
        sim::ReplayBuilder b({1}, 1, 10'000);
        for (std::uint64_t s = 0; s < 500; ++s) ASSERT_TRUE(b.AddRow(s, &v));
        EXPECT_FALSE(b.AddRow(jump / 500 * 500, &v));
        EXPECT_NE(b.Error().find("beyond the 604800 s a recording can span"), std::string::npos)
            << b.Error();
    }
}

class ReplayCsv : public ::testing::Test {
  protected:
    std::string path_ =
        (std::filesystem::temp_directory_path() /
         ("korvat-replay-" +
          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".csv"))
            .string();
    void TearDown() override { std::filesystem::remove(path_); }

    // A CSV of one block of channels 2 and 7 at 1 kS/s in range 1, with the
    // given lines before the header and cell (row, column) replaced.
    void Write(const std::string& before, std::size_t badRow = 9999, int badCol = -1,
               const std::string& cell = "") {
        std::ofstream f(path_);
        f << before << "time [s],ch2 [V],ch7 [V]\n";
        for (std::size_t s = 0; s < 500; ++s) {
            char num[64];
            f << static_cast<double>(s) / 1000;
            for (int c = 0; c < 2; ++c) {
                std::snprintf(num, sizeof num, "%.9g", HostVolts(static_cast<int>(s) * (c + 1), 1));
                f << "," << (s == badRow && c == badCol ? cell : std::string(num));
            }
            f << "\n";
        }
    }
};

TEST_F(ReplayCsv, ReadsTheRangeFromTheFileOrAsGiven) {
    Write("# range_code: 1\n# sample_rate_hz: 1000\n");
    std::string why;
    auto r = files::LoadCsvReplay(path_, -1, &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->SampleRate(), 1000);
    EXPECT_EQ(r->Block(0, 7)[250], 500);
    EXPECT_EQ(r->Channels(), (std::vector<unsigned>{2, 7}));

    Write("");  // no metadata: the rate from the times, the range as given
    r = files::LoadCsvReplay(path_, 1, &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->SampleRate(), 1000);
    EXPECT_EQ(r->Block(0, 2)[499], 499);
}

TEST_F(ReplayCsv, RefusesWhatCannotBePlayedNamingTheCell) {
    struct Case {
        std::string before;
        std::size_t row;
        int col;
        std::string cell;
        int range;
        std::string says;
    } cases[] = {
        {"", 9999, -1, "", -1, "does not say its range"},
        {"# range_code: 2\n", 9999, -1, "", 1, "recorded in range 2, not 1"},
        // Range 1's 0 V is no code of range 2 (-20 to 0 V, 0 itself excluded).
        {"# range_code: 2\n", 9999, -1, "", -1, "line 3: ch2 '0' is not a code's volts in range 2"},
        {"", 4, 1, "0.0001", 1, "line 6: ch7 '0.0001' is not a code's volts in range 1"},
        {"", 4, 0, "volts", 1, "line 6: ch2 'volts' is not a number"},
        {"", 7, 0, "", 1, "line 9: ch2 '' a block is lost in part only"},
        // Not read whole: a line no recording has could be any size.
        {"", 4, 0, std::string(files::csv::kMaxLine + 1, '1'), 1,
         "line 6: is longer than a recording's lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Write(c.before, c.row, c.col, c.cell);
        std::string why;
        EXPECT_FALSE(files::LoadCsvReplay(path_, c.range, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // A time that jumps beyond what a recording spans is named by its line.
    {
        std::ofstream f(path_);
        f << "time [s],ch2 [V]\n";
        for (std::size_t s = 0; s < 500; ++s) f << static_cast<double>(s) / 1000 << ",0\n";
        f << "1e10,0\n";
    }
    std::string why;
    EXPECT_FALSE(files::LoadCsvReplay(path_, 1, &why));
    EXPECT_NE(why.find("line 502: "), std::string::npos) << why;
    EXPECT_NE(why.find("beyond the 604800 s"), std::string::npos) << why;
    EXPECT_FALSE(files::LoadCsvReplay(path_ + ".missing", 1, &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

}  // namespace
}  // namespace korvat::test
