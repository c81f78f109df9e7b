// The publisher's schedule after a refusal, on a clock of the test's own.
#include <gtest/gtest.h>

#include <vector>

#include "publish/backoff.h"

namespace korvat::publish {
namespace {

using ms = std::chrono::milliseconds;

TEST(Backoff, WaitsDoubleToTheCeilingAndStartOverAfterASuccess) {
    // Each step: the time it happens (ms), what happens, the wait after it.
    enum What { kRefused, kTaken };
    struct Step {
        long at;
        What what;
        long wait;  // 0: not refusing
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"doubles, each after the last wait is over",
         {{0, kRefused, 100}, {100, kRefused, 200}, {300, kRefused, 400}, {700, kRefused, 800}}},
        {"answers to what was in flight do not count",
         {{0, kRefused, 100}, {1, kRefused, 100}, {99, kRefused, 100}, {100, kRefused, 200}}},
        {"never beyond the ceiling",
         {{0, kRefused, 100},
          {100, kRefused, 200},
          {300, kRefused, 400},
          {700, kRefused, 800},
          {1500, kRefused, 1600},
          {3100, kRefused, 3200},
          {6300, kRefused, 5000},
          {11300, kRefused, 5000}}},
        {"a success starts over",
         {{0, kRefused, 100}, {100, kRefused, 200}, {300, kTaken, 0}, {301, kRefused, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Backoff b;
        const Backoff::Clock::time_point t0{};
        for (const Step& s : c.steps) {
            const auto now = t0 + ms(s.at);
            if (s.what == kRefused)
                b.Refused(now);
            else
                b.Taken();
            EXPECT_EQ(b.Wait(), ms(s.wait)) << "at " << s.at;
            EXPECT_EQ(b.Refusing(), s.wait > 0);
            if (s.wait == 0) {
                EXPECT_FALSE(b.Waiting(now));
                continue;
            }
            // Nothing goes until the wait is over, counted from the refusal
            // that set it.
            const auto until = b.Until();
            EXPECT_TRUE(b.Waiting(until - ms(1)));
            EXPECT_FALSE(b.Waiting(until));
        }
    }
}

}  // namespace
}  // namespace korvat::publish
