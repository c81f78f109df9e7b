#include "tool/sampling_options.h"

#include <CLI/CLI.hpp>
#include <string>

namespace korvat::tool {

SamplingOptionList AddSamplingOptions(CLI::App& app, SamplingOptions& o) {
    SamplingOptionList list;
    list.board.push_back(
        app.add_option("-r,--range", o.range, "Input range code: 0 +-5 V, 1 +-10 V, 2 -20..0 V")
            ->check(CLI::Range(0u, 2u))
            ->capture_default_str());
    list.board.push_back(
        app.add_option("-R,--rate", o.rate,
                       "Rate code: 0 1 kS/s, 1 10 kS/s, 2 50 kS/s, 3 100 kS/s per channel")
            ->check(CLI::Range(0u, 3u))
            ->capture_default_str());
    list.board.push_back(
        app.add_option("--rate-hz", o.rateHz,
                       "Samples per second per channel of the board at --rate (default: the table)")
            ->check(CLI::Range(1e-3, 1e7)));
    list.simulated.push_back(
        app.add_option("--sim-seed", o.simSeed, "Signal seed of the simulated board"));
    list.simulated.push_back(
        app.add_option("--sim-drop", o.simDrop, "Fraction of frames the simulated board drops")
            ->check(CLI::Range(0.0, 1.0)));
    return list;
}

// An explicit rate wins over the code: rateHz 9990 with rate 1 returns 9990.
double SampleRate(const SamplingOptions& o) {
    return o.rateHz > 0 ? o.rateHz : acquire::TableRate(o.rate);
}

void ApplySampling(const SamplingOptions& o, acquire::Options& opt) {
    opt.rangeCode = o.range;
    opt.rateCode = o.rate;
    // Passes rateHz as it is, 0 included, not the result of SampleRate.
    opt.sampleRateHz = o.rateHz;
}

std::unique_ptr<sim::Simulator> StartSimulatedBoard(const SamplingOptions& o, HostPort* where) {
    sim::Config cfg;
    cfg.signalSeed = o.simSeed;
    cfg.faults.drop = o.simDrop;
    auto simulated = std::make_unique<sim::Simulator>(cfg);
    std::string why;
    // *where is written only after a successful start, from the running board's address and port.
    if (!simulated->Start(&why)) throw Failure(why);
    *where = {simulated->Address(), simulated->Port()};
    return simulated;
}

}  // namespace korvat::tool
