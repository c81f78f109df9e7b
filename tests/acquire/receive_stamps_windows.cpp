#include "receive_stamps.h"

namespace korvat::acquire::test {

// No kernel stamps: times are taken when a receive reads the datagrams, so a
// stalled host's delay, drifting by less than a new segment's step, tilts
// the fit by a few hundred ppm.
double DriftBoundPpm() {
    return 400;
}

}  // namespace korvat::acquire::test
