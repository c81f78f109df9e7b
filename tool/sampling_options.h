// What the commands that record or show a board share besides reaching it:
// the range and rate codes, the rate's value, and the built-in simulated
// board that stands in when no --board is given.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "acquire/session.h"
#include "sim/simulator.h"
#include "tool/args.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace korvat::tool {

struct SamplingOptions {
    unsigned range = 1;
    unsigned rate = 1;
    double rateHz = 0;  // 0: the nominal table's
    std::uint64_t simSeed = 1;
    double simDrop = 0;
};

struct SamplingOptionList {
    std::vector<CLI::Option*> board;      // -r, -R, --rate-hz
    std::vector<CLI::Option*> simulated;  // --sim-seed, --sim-drop
};

// Adds -r/--range, -R/--rate and --rate-hz, and the simulated board's
// --sim-seed and --sim-drop; returns them for the caller to tie to others.
SamplingOptionList AddSamplingOptions(CLI::App& app, SamplingOptions& o);

// Samples per second per channel: --rate-hz, or the nominal table's.
double SampleRate(const SamplingOptions& o);

// Puts range, rate and rate value into a session's options.
void ApplySampling(const SamplingOptions& o, acquire::Options& opt);

// The built-in simulated board, started on loopback; throws Failure if it
// cannot start. *where is set to its address.
std::unique_ptr<sim::Simulator> StartSimulatedBoard(const SamplingOptions& o, HostPort* where);

}  // namespace korvat::tool
