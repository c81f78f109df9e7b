#include "tool/clock_track.h"

namespace korvat::tool {

files::ClockFacts FactsOf(const acquire::ClockEstimate& e) {
    files::ClockFacts f;
    f.known = e.valid;
    f.rateHz = e.rateHz;
    f.driftPpm = e.driftPpm;
    f.jitterNs = e.jitterNs;
    f.markLinear = e.markLinear;
    f.markRateHz = e.markLinear ? e.markRateHz : 0;
    return f;
}

}  // namespace korvat::tool
