// Limits a recording may ask for: refused before any cast can overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "acquire/record.h"

namespace korvat::test {
namespace {

TEST(RecordingLimits, DurationsAndFrameCountsWithinTheBound) {
    constexpr double kRate = 10000;  // 20 rounds a second
    const std::uint64_t most = acquire::MaxRounds(kRate);
    EXPECT_EQ(most, static_cast<std::uint64_t>(acquire::kMaxRecordingDays * 86400 * 20));
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::uint64_t frames;
        bool refused;
        std::uint64_t rounds;
    } cases[] = {
        {0, 0, false, 0},      // no limit
        {1, 0, false, 20},     // whole rounds
        {0.01, 0, false, 1},   // at least one
        {1.01, 0, false, 21},  // rounded up
        {0, 7, false, 7},      // frames win
        {5, 7, false, 7},
        {acquire::kMaxRecordingDays * 86400, 0, false, most},
        {acquire::kMaxRecordingDays * 86400 + 1, 0, true, 0},
        {1e300, 0, true, 0},
        {inf, 0, true, 0},
        {std::nan(""), 0, true, 0},
        {-1, 0, true, 0},
        {0, most + 1, true, 0},
        {1, std::numeric_limits<std::uint64_t>::max(), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, " << c.frames << " frames");
        if (!c.refused) {
            EXPECT_EQ(acquire::RoundsFor({c.seconds, c.frames}, kRate), c.rounds);
            continue;
        }
        try {
            acquire::RoundsFor({c.seconds, c.frames}, kRate);
            ADD_FAILURE() << "taken";
        } catch (const acquire::Error& e) {
            EXPECT_EQ(e.Kind(), acquire::ErrorKind::kOutOfBounds) << e.what();
        }
    }
    // An unknown rate bounds by the slowest the table knows.
    EXPECT_EQ(acquire::MaxRounds(0), acquire::MaxRounds(acquire::TableRate(0)));
}

}  // namespace
}  // namespace korvat::test
