// A stream's trigger, as the page asks for it: the mode, and the channel,
// edge, level and band the acquisition's detector looks for, with the share
// of the window kept before the trigger sample.
//
//   trigger=auto|normal|single  (absent or "off": the window rolls)
//   tch=N        the channel watched (one the view offers)
//   edge=rising|falling|either (default rising)
//   level=V      volts within the source's range (default 0)
//   hyst=V       the band, at most the range's width (default 0)
//   pre=F        share of the window before the trigger sample, 0 to 1
//                (default 0.5)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquire/trigger.h"
#include "view/request.h"

namespace korvat::view {

enum class TriggerMode : std::uint8_t {
    kAuto,    // the newest triggered window; rolling after a while without one
    kNormal,  // the newest triggered window, held until the next
    kSingle,  // the first triggered window after the stream opened, held
};

const char* TriggerModeName(TriggerMode mode);

struct TriggerRequest {
    TriggerMode mode = TriggerMode::kNormal;
    unsigned channel = 1;
    acquire::Edge edge = acquire::Edge::kRising;
    double level = 0;
    double hysteresis = 0;
    double pre = 0.5;  // share of the window
};

// Empty text on success (*out set when a trigger is asked for, else
// reset), else what is wrong (for a 400). As korvat acquire --trigger
// refuses them: a level outside the range lowV..highV, or a band wider
// than it (the trigger could never fire).
std::string ParseTriggerRequest(const Target& target, const std::vector<unsigned>& offered,
                                double lowV, double highV, std::optional<TriggerRequest>* out);

}  // namespace korvat::view
