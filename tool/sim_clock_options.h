// The simulator's clock options: its clock's error, the network's jitter,
// its timer mark's rate and the shared pulse.
#pragma once

#include <CLI/CLI.hpp>

#include "sim/board_clock.h"

namespace korvat::tool {

void AddSimClockOptions(CLI::App* app, sim::ClockConfig& c);

}  // namespace korvat::tool
