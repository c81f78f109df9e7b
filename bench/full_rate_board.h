// A board streaming all 32 channels at full rate (6,400 frames/s) into a
// driver object, for the driver's share of one core, beside the plain
// receiver fed by the same board.
#pragma once

#include <string>
#include <vector>

namespace korvat::bench {

struct FullRateRow {
    std::string board;     // what stood in for the board
    std::string receiver;  // "driver", "plain receiver" or "plain, batching"
    double seconds = 0;
    double framesPerSecond = 0;  // handled (delivered to the callback, for the driver)
    double cpuPercent = 0;       // receive thread CPU time over wall time
};

std::vector<FullRateRow> RunFullRate(double seconds);

}  // namespace korvat::bench
