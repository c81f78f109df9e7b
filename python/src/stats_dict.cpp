// The session's counters as the package's stats dict.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <limits>

#include "board.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

pyb::dict StatsToDict(const acquire::Stats& s, const std::vector<unsigned>* channels) {
    std::vector<unsigned> all;
    if (channels == nullptr) {
        for (unsigned c = 1; c <= acquire::kChannels; ++c) all.push_back(c);
        channels = &all;
    }
    pyb::list epochs;
    for (const acquire::Epoch& e : s.epochs)
        epochs.append(pyb::dict(
            "first_block"_a = e.firstRound, "count_before"_a = e.countBefore,
            "count_after"_a = e.countAfter, "receive_time_ns"_a = e.hostTimeNs,
            "cause"_a = e.cause == acquire::EpochCause::kReconnect ? "reconnect" : "count jump"));
    const auto n = static_cast<pyb::ssize_t>(channels->size());
    pyb::array_t<std::uint64_t> frames(n), lost(n);
    pyb::array_t<double> lo(n), hi(n), mean(n);
    for (pyb::ssize_t k = 0; k < n; ++k) {
        const acquire::ChannelStats& c = s.channel[(*channels)[static_cast<std::size_t>(k)] - 1];
        frames.mutable_at(k) = c.frames;
        lost.mutable_at(k) = c.lost;
        lo.mutable_at(k) = c.frames ? c.min : kNaN;
        hi.mutable_at(k) = c.frames ? c.max : kNaN;
        mean.mutable_at(k) = c.frames ? c.mean : kNaN;
    }
    return pyb::dict("channels"_a = *channels, "elapsed"_a = s.elapsed, "total_frames"_a = s.frames,
                     "total_lost"_a = s.lost, "rounds"_a = s.rounds, "ch1_gaps"_a = s.ch1Gaps,
                     "duplicates"_a = s.duplicates, "unplaced"_a = s.unplaced,
                     "overflow"_a = s.overflow, "after_stop"_a = s.afterStop,
                     "driver_frames"_a = s.driverFrames, "expected_by_rate"_a = s.expectedByRate,
                     "late"_a = s.late, "unconfirmed"_a = s.unconfirmed, "stalls"_a = s.stalls,
                     "reconnects"_a = s.reconnects, "last_data_seconds"_a = s.lastDataSeconds,
                     "arrival_order"_a = s.arrivalOrder, "epoch_count"_a = s.epochCount,
                     "epochs"_a = epochs, "frames"_a = frames, "lost"_a = lost, "min"_a = lo,
                     "max"_a = hi, "mean"_a = mean);
}

}  // namespace korvat::py
