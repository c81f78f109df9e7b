// A board streaming all 32 channels at full rate (6,400 frames/s) into a
// driver object, for the driver's share of one core.
#pragma once

namespace korvat::bench {

struct FullRateResult {
    double seconds = 0;
    double framesPerSecond = 0;    // delivered to the callback
    double cpuPercent = 0;         // receive thread CPU time over wall time
    double ceilingCpuPercent = 0;  // the plain receiver, same board
    unsigned long long sent = 0;
    unsigned long long delivered = 0;
    const char* board = "";  // what stood in for the board
};

FullRateResult RunFullRate(double seconds);

}  // namespace korvat::bench
