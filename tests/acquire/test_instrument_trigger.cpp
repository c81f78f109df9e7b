// A trigger across an instrument: the instant of an event turned into another
// board's sample index from that board's round times, and the instants
// handed from the trigger board to the others.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/instrument_trigger.h"

namespace korvat::acquire {
namespace {

// A board whose samples are 10 us apart from 0.25 s on, except that from
// round 4 on its timeline is 3 us later (a new segment of its model).
void Times(std::uint64_t round, double* out) {
    for (std::size_t i = 0; i < kSamplesPerBlock; ++i) {
        const double s = static_cast<double>(round * kSamplesPerBlock + i);
        out[i] = 0.25 + s * 10e-6 + (round >= 4 ? 3e-6 : 0);
    }
}

TEST(InstrumentTrigger, AnInstantBecomesTheNearestSampleOfTheBoard) {
    struct Case {
        const char* name;
        std::uint64_t latest;
        double seconds;
        std::uint64_t sample;
    };
    const Case cases[] = {
        {"before_the_first_sample", 9, 0.1, 0},
        {"on_the_first_sample", 9, 0.25, 0},
        {"on_a_sample", 9, 0.25 + 1234 * 10e-6, 1234},
        {"nearer_the_earlier", 9, 0.25 + 1234.4 * 10e-6, 1234},
        {"nearer_the_later", 9, 0.25 + 1234.6 * 10e-6, 1235},
        {"last_of_a_round", 9, 0.25 + 499 * 10e-6, 499},
        {"first_of_a_round", 9, 0.25 + 500 * 10e-6, 500},
        {"after_the_segment_step", 9, 0.25 + 2100 * 10e-6 + 3e-6, 2100},
        {"before_the_step_nearer_the_earlier", 9, 0.25 + 1999.4 * 10e-6, 1999},
        {"before_the_step_nearer_the_later", 9, 0.25 + 1999.8 * 10e-6, 2000},
        {"after_the_latest_round", 2, 0.25 + 2000 * 10e-6, 2000},
        {"one_round_only", 0, 0.25 + 700 * 10e-6, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SampleAt(Times, c.latest, c.seconds), c.sample);
    }
}

TEST(InstrumentTrigger, EveryOtherBoardTakesEachInstantOnce) {
    InstrumentTrigger t(3, 1);
    t.Post(0.5);
    t.Post(1.5);
    EXPECT_EQ(t.Take(0), (std::vector<double>{0.5, 1.5}));
    EXPECT_TRUE(t.Take(0).empty());
    EXPECT_TRUE(t.Take(1).empty());  // the trigger board's own events
    EXPECT_FALSE(t.Drained(2));      // not closed yet
    t.Close();
    EXPECT_FALSE(t.Drained(2));  // closed, its instants not taken
    EXPECT_EQ(t.Take(2), (std::vector<double>{0.5, 1.5}));
    EXPECT_TRUE(t.Drained(2));
    EXPECT_TRUE(t.Drained(0));
}

}  // namespace
}  // namespace korvat::acquire
