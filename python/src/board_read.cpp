// Board.read: a whole recording into numpy arrays allocated before sampling
// starts.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "acquire/record.h"
#include "board.h"
#include "errors.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

constexpr unsigned kSamples = acquire::kSamplesPerBlock;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The arrays of a recording of `rounds` rounds: volts channel-major, per
// round its receive time, packet count, timer mark and which columns are
// missing. Missing blocks stay NaN. Made and cut with the GIL held; Put
// touches no Python object.
class Recording {
  public:
    Recording(std::size_t cols, std::uint64_t rounds);
    // One assembled round.
    void Put(const acquire::Rows& r, const RoundMeta& m);
    // Only the first `arrived` rounds, for a recording that stalled.
    void Keep(std::uint64_t arrived);

    pyb::array_t<float> volts;
    pyb::array_t<double> times;
    pyb::array_t<std::uint32_t> pkgCnts;
    pyb::array_t<std::uint32_t> marks;
    pyb::array_t<bool> missing;

  private:
    std::size_t cols_;
    std::uint64_t samples_;
    float* v_;
    double* t_;
    std::uint32_t* pc_;
    std::uint32_t* tm_;
    bool* miss_;
};

Recording::Recording(std::size_t cols, std::uint64_t rounds)
    : volts({static_cast<pyb::ssize_t>(cols), static_cast<pyb::ssize_t>(rounds * kSamples)}),
      times(static_cast<pyb::ssize_t>(rounds)),
      pkgCnts(static_cast<pyb::ssize_t>(rounds)),
      marks(static_cast<pyb::ssize_t>(rounds)),
      missing({static_cast<pyb::ssize_t>(rounds), static_cast<pyb::ssize_t>(cols)}),
      cols_(cols),
      samples_(rounds * kSamples),
      v_(volts.mutable_data()),
      t_(times.mutable_data()),
      pc_(pkgCnts.mutable_data()),
      tm_(marks.mutable_data()),
      miss_(missing.mutable_data()) {
    std::fill(v_, v_ + samples_ * cols, std::numeric_limits<float>::quiet_NaN());
    std::fill(t_, t_ + rounds, kNaN);
    std::fill(pc_, pc_ + rounds, 0u);
    std::fill(tm_, tm_ + rounds, 0u);
    std::fill(miss_, miss_ + rounds * cols, true);
}

void Recording::Put(const acquire::Rows& r, const RoundMeta& m) {
    t_[r.round] = m.hostTime;
    pc_[r.round] = m.pkgCnt;
    tm_[r.round] = m.timerMark;
    for (std::size_t c = 0; c < cols_; ++c) {
        miss_[r.round * cols_ + c] = std::isnan(r.values[c]);
        float* out = v_ + c * samples_ + r.round * kSamples;
        for (unsigned s = 0; s < kSamples; ++s) out[s] = r.values[s * cols_ + c];
    }
}

void Recording::Keep(std::uint64_t arrived) {
    const auto kept = static_cast<pyb::ssize_t>(arrived);
    pyb::array_t<float> shorter(
        {static_cast<pyb::ssize_t>(cols_), kept * static_cast<pyb::ssize_t>(kSamples)});
    for (std::size_t c = 0; c < cols_; ++c)
        std::memcpy(shorter.mutable_data() + c * arrived * kSamples, v_ + c * samples_,
                    arrived * kSamples * sizeof(float));
    volts = shorter;
    times = pyb::array_t<double>(kept, t_);
    pkgCnts = pyb::array_t<std::uint32_t>(kept, pc_);
    marks = pyb::array_t<std::uint32_t>(kept, tm_);
    missing = pyb::array_t<bool>({kept, static_cast<pyb::ssize_t>(cols_)}, miss_);
}

}  // namespace

pyb::dict Board::Read(const std::vector<int>& asked, std::uint64_t rounds, double stallSeconds,
                      double reconnectSeconds) {
    const std::vector<unsigned> channels = CheckChannels(asked);
    if (rounds == 0) Throw(Error::kParameter, "a recording needs at least one frame per channel");
    const std::size_t cols = channels.size();
    // Divided, not multiplied: a huge count must not wrap into a small one.
    if (rounds > (std::uint64_t{1} << 34) / kSamples / cols)
        Throw(Error::kParameter, "the recording would not fit in memory; use stream()");

    Recording rec(cols, rounds);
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
