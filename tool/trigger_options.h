// The trigger options of the commands that record (acquire, record --from):
// --trigger CH:EDGE:LEVEL and what goes with it.
#pragma once

#include <cstdint>
#include <string>

#include "acquire/trigger.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace korvat::tool {

struct TriggerArgs {
    std::string trigger;  // "CH:EDGE:LEVEL"; "": no trigger
    double hysteresis = 0;
    double pre = 0;
    std::uint64_t repeat = 1;  // 0: until Ctrl-C
    bool repeatGiven = false;  // files are numbered then
    double holdoff = 0;
    double timeout = 0;  // 0: wait until Ctrl-C
    bool On() const { return !trigger.empty(); }
};

// The channel, edge and level of --trigger.
struct TriggerChoice {
    unsigned channel = 1;
    acquire::Edge edge = acquire::Edge::kRising;
    double level = 0;
};

// The longest pre-trigger window and holdoff, in seconds.
inline constexpr double kMaxPreSeconds = 600;

// Adds --trigger, --hysteresis, --pre, --repeat, --holdoff and
// --trigger-timeout (all but the first need --trigger); returns --trigger.
CLI::Option* AddTriggerOptions(CLI::App& app, TriggerArgs& a);

// "3:rising:2.5", "12:either:-1.2V": channel 1-32, rising, falling or
// either, a finite level in volts (a unit suffix V taken). UsageError for
// anything else.
TriggerChoice ParseTrigger(const std::string& text);

// The detector's numbers at a rate: round(pre x rate) samples before the
// trigger, postSamples from it on (the capture), round(holdoff x rate).
// UsageError for a level outside the range (lowV..highV, it could never
// fire) or a hysteresis band wider than the range.
acquire::TriggerSpec TriggerSpecFor(const TriggerArgs& a, const TriggerChoice& c, double rate,
                                    std::uint64_t postSamples, double lowV, double highV);

// Samples nearest to seconds at rate.
std::uint64_t SamplesIn(double seconds, double rate);

}  // namespace korvat::tool
