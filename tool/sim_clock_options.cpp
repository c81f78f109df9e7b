#include "tool/sim_clock_options.h"

namespace korvat::tool {

void AddSimClockOptions(CLI::App* app, sim::ClockConfig& c) {
    app->add_option("--clock-ppm", c.ppm,
                    "The board's sample clock runs fast (or slow, negative) by PPM")
        ->type_name("PPM")
        ->check(CLI::Range(-sim::kMaxClockPpm, sim::kMaxClockPpm));
    app->add_option("--jitter-ms", c.jitterMs,
                    "Delay each datagram by a random amount up to MS, keeping their order")
        ->type_name("MS")
        ->check(CLI::Range(0.0, sim::kMaxJitterMs));
    app->add_option("--jitter-seed", c.jitterSeed, "Seed of the jitter draws");
    app->add_option("--timer-mark-hz", c.timerMarkHz,
                    "Ticks per second of the board's clock that the timer mark counts")
        ->type_name("HZ")
        ->check(CLI::Range(1.0, 1e9))
        ->capture_default_str();
    app->add_flag("--shared-signal", c.sharedSignal,
                  "Channel 32: a pulse at every whole second of the host's monotonic clock, "
                  "100 us rise, sampled at the board's own clock");
}

}  // namespace korvat::tool
