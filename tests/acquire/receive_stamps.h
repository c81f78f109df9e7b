// How closely a session's receive times follow the datagrams' arrival on
// this platform: the kernel's stamps, or the moment a receive read them.
#pragma once

namespace korvat::acquire::test {

// The bound on a drift fitted from three seconds of pairs behind 2 ms of
// jitter, in ppm.
double DriftBoundPpm();

}  // namespace korvat::acquire::test
