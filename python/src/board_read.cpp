// Board.read: a whole recording into numpy arrays allocated before sampling
// starts.
#include <pybind11/stl.h>

#include <algorithm>

#include "acquire/record.h"
#include "board.h"
#include "errors.h"
#include "recording_arrays.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {
constexpr unsigned kSamples = acquire::kSamplesPerBlock;
}  // namespace

pyb::dict Board::Read(const std::vector<int>& asked, std::uint64_t rounds, double stallSeconds,
                      double reconnectSeconds) {
    const std::vector<unsigned> channels = CheckChannels(asked);
    if (rounds == 0) Throw(Error::kParameter, "a recording needs at least one frame per channel");
    const std::size_t cols = channels.size();
    // Divided, not multiplied: a huge count must not wrap into a small one.
    if (rounds > (std::uint64_t{1} << 34) / kSamples / cols)
        Throw(Error::kParameter, "the recording would not fit in memory; use stream()");

    RecordingArrays rec(cols, rounds);
    RoundMetaTable meta(64);
    acquire::Assembler assembler(
        channels,
        [&](const acquire::Rows& r) {
            if (r.round < rounds) rec.Put(r, meta.Get(r.round));
        },
        64);
    acquire::Hooks hooks;
    hooks.sink = [&](const acquire::Block* b, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            meta.Note(b[k]);
            assembler.Add(b[k]);
        }
    };
    hooks.stallSeconds = stallSeconds;
    hooks.reconnectSeconds = reconnectSeconds;

    const Recorded done = Record(rounds, hooks, assembler);
    if (done.end == acquire::End::kStalled && done.stats.frames == 0)
        Throw(Error::kTimeout, "no data from the board " + done.used.boardIp + ":" +
                                   std::to_string(done.used.boardPort) +
                                   " after starting the recording");
    const std::uint64_t arrived = std::min(done.stats.rounds, rounds);
    if (arrived < rounds) rec.Keep(arrived);
    const double start = static_cast<double>(done.startNs) / 1e9;
    return pyb::dict("volts"_a = rec.volts, "channels"_a = channels, "rate"_a = done.rate,
                     "range"_a = done.used.rangeCode, "rate_code"_a = done.used.rateCode,
                     "start_time"_a = start, "receive_times"_a = rec.times,
                     "packet_counts"_a = rec.pkgCnts, "timer_marks"_a = rec.marks,
                     "missing"_a = rec.missing, "stalled"_a = done.end == acquire::End::kStalled,
                     "stalled_after"_a = done.stats.lastDataSeconds,
                     "stats"_a = StatsToDict(done.stats, &channels));
}

Board::Recorded Board::Record(std::uint64_t rounds, const acquire::Hooks& hooks,
                              acquire::Assembler& assembler) {
    Recorded done;
    Run([&](acquire::Session& s) {
        EndStreamsLocked(s);
        sampling_ = true;
        try {
            // Ctrl-C interrupts the session, whatever it waits for (blocks,
            // or a board to reconnect to), and raises once it has stopped.
            Interruptible(s, [&] {
                done.end = acquire::Record(s, acquire::Limits{0, rounds}, hooks);
            });
        } catch (...) {
            sampling_ = false;
            throw;
        }
        sampling_ = false;
        done.stats = s.GetStats();
        // A stalled recording spans the rounds that arrived.
        assembler.Finish(done.stats.rounds);
        done.startNs = s.StartTimeNs();
        done.rate = s.SampleRate();
        done.used = options_;
    });
    return done;
}

}  // namespace korvat::py
