// korvat._korvat.Stream: one start of sampling, handed out round by round,
// and the round metadata gathered beside the assembler.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "board.h"
#include "board_args.h"
#include "wait.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {
constexpr unsigned kSamples = acquire::kSamplesPerBlock;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

void RoundMetaTable::Note(const acquire::Block& b) {
    RoundMeta& m = slots_[b.round % slots_.size()];
    if (m.round != b.round) {
        m = RoundMeta{b.round, b.hostTime, b.pkgCnt, b.timerMark, b.receiveTimeNs};
    } else {
        m.hostTime = std::max(m.hostTime, b.hostTime);
        m.receiveNs = std::max(m.receiveNs, b.receiveTimeNs);
    }
}

RoundMeta RoundMetaTable::Get(std::uint64_t round) const {
    const RoundMeta& m = slots_[round % slots_.size()];
    if (m.round == round) return m;
    return RoundMeta{round, kNaN, 0, 0};
}

Stream::Stream(Board& board, std::uint64_t generation, std::vector<unsigned> channels,
               std::uint64_t rounds, std::size_t window, double stallSeconds,
               double reconnectSeconds, std::int64_t startTimeNs)
    : board_(board),
      generation_(generation),
      channels_(std::move(channels)),
      rounds_(rounds),
      stallSeconds_(stallSeconds),
      reconnectSeconds_(reconnectSeconds),
      startTimeNs_(startTimeNs),
      meta_(window),
      assembler_(
          channels_, [this](const acquire::Rows& r) { OnRows(r); }, window),
      batch_(kBatchBlocks) {}

Stream::~Stream() {
    if (ended_) return;
    try {
        Close();
    } catch (...) {
        // A closed board has nothing left to stop.
    }
}

void Stream::OnRows(const acquire::Rows& r) {
    if (rounds_ != 0 && r.round >= rounds_) return;
    const std::size_t cols = channels_.size();
    if (r.missingBlocks == cols) {
        // Nothing of it came: one more round of a run (a stall or a gap may
        // make many).
        if (!ready_.empty()) {
            Round& last = ready_.back();
            if (last.emptyRun > 0 && last.meta.round + last.emptyRun == r.round) {
                ++last.emptyRun;
                return;
            }
        }
        Round run;
        run.meta = RoundMeta{r.round, kNaN, 0, 0};
        run.emptyRun = 1;
        ready_.push_back(std::move(run));
        return;
    }
    Round out;
    out.meta = meta_.Get(r.round);
    out.meta.round = r.round;
    out.volts.resize(cols * kSamples);
    out.missing.resize(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        out.missing[c] = std::isnan(r.values[c]) ? 1 : 0;
        float* dst = out.volts.data() + c * kSamples;
        for (unsigned s = 0; s < kSamples; ++s) dst[s] = r.values[s * cols + c];
    }
    ready_.push_back(std::move(out));
}

Stream::Round Stream::TakeFront() {
    Round& front = ready_.front();
    if (front.emptyRun == 0) {
        Round r = std::move(front);
        ready_.pop_front();
        return r;
    }
    const std::size_t cols = channels_.size();
    Round r;
    r.meta = RoundMeta{front.meta.round, kNaN, 0, 0};
    r.volts.assign(cols * kSamples, std::numeric_limits<float>::quiet_NaN());
    r.missing.assign(cols, 1);
    ++front.meta.round;
    if (--front.emptyRun == 0) ready_.pop_front();
    return r;
}

bool Stream::Pull(acquire::Session& s, int sliceMs, std::optional<Round>* out) {
    auto take = [&] {
        out->emplace(TakeFront());
        return true;
    };
    if (ended_) return true;
    if (board_.generation_ != generation_) {
        // Another start or a close ended this stream, blocks in hand too.
        ready_.clear();
        ended_ = true;
        return true;
    }
    if (!ready_.empty()) return take();
    if (finished_) {
        ended_ = true;
        return true;
    }
    TakeBlocks(s, sliceMs);
    if (!ready_.empty()) return take();
    if (finished_) {
        ended_ = true;
        return true;
    }
    if (s.Stalled(stallSeconds_)) OnStall(s);
    return false;
}

void Stream::TakeBlocks(acquire::Session& s, int sliceMs) {
    acquire::Wait why = acquire::Wait::kTimeout;
    const std::size_t n = s.Next(batch_.data(), batch_.size(), sliceMs, &why);
    for (std::size_t k = 0; k < n; ++k) {
        meta_.Note(batch_[k]);
        assembler_.Add(batch_[k]);
    }
    if (n > 0 || why == acquire::Wait::kEnd) overflow_.store(s.GetStats().overflow);
    if (why == acquire::Wait::kEnd) {
        assembler_.Finish(rounds_);  // blocks of which nothing came, as lost
        finished_ = true;
        if (board_.generation_ == generation_) board_.StopLocked(s);
    }
}

void Stream::OnStall(acquire::Session& s) {
    const acquire::Stats st = s.GetStats();
    char text[200];
    std::snprintf(text, sizeof text, "the board stopped sending after %llu %s (%.1f s)",
                  static_cast<unsigned long long>(st.rounds), st.rounds == 1 ? "block" : "blocks",
                  st.lastDataSeconds);
    if (reconnectSeconds_ <= 0)
        throw acquire::Error(acquire::ErrorKind::kTimeout,
                             std::string(text) + ": no data for " + Seconds(stallSeconds_));
    try {
        Interruptible(s, [&] { s.Reconnect(reconnectSeconds_); });
    } catch (const acquire::Error& e) {
        throw acquire::Error(e.Kind(), std::string(text) + " and reconnecting failed: " + e.what());
    }
}

pyb::object Stream::Next(double timeoutSeconds) {
    std::optional<Round> round;
    const bool got = Guarded([&] {
        return WaitSliced(
            [&](int ms) {
                std::unique_lock<std::mutex> g;
                try {
                    return Pull(board_.Lock(g), ms, &round);
                } catch (const BoardClosed&) {
                    ended_ = true;  // the board was closed under the stream
                    return true;
                }
            },
            timeoutSeconds);
    });
    if (!got || !round) return pyb::none();
    ++roundsOut_;
    return ToPython(*round);
}

pyb::dict Stream::ToPython(Round& r) const {
    return BlockDict(r.meta, r.volts, r.missing);
}

pyb::dict BlockDict(const RoundMeta& meta, const std::vector<float>& volts,
                    const std::vector<std::uint8_t>& missing) {
    const std::size_t cols = missing.size();
    pyb::array_t<float> v({static_cast<pyb::ssize_t>(cols), static_cast<pyb::ssize_t>(kSamples)});
    std::memcpy(v.mutable_data(), volts.data(), cols * kSamples * sizeof(float));
    pyb::array_t<bool> m(static_cast<pyb::ssize_t>(cols));
    for (std::size_t c = 0; c < cols; ++c)
        m.mutable_at(static_cast<pyb::ssize_t>(c)) = missing[c] != 0;
    // None when none of its frames came.
    pyb::object ns = pyb::none();
    if (!std::isnan(meta.hostTime)) ns = pyb::int_(meta.receiveNs);
    return pyb::dict("volts"_a = v, "round"_a = meta.round, "receive_time"_a = meta.hostTime,
                     "receive_time_ns"_a = ns, "packet_count"_a = meta.pkgCnt,
                     "timer_mark"_a = meta.timerMark, "missing"_a = m);
}

void Stream::Close() {
    if (ended_) return;
    Guarded([this] {
        pyb::gil_scoped_release nogil;
        std::unique_lock<std::mutex> g;
        try {
            acquire::Session& s = board_.Lock(g);
            if (board_.generation_ == generation_) {
                ++board_.generation_;
                if (board_.sampling_) board_.StopLocked(s);
            }
        } catch (const BoardClosed&) {
            // Closing the board has stopped everything already.
        }
        ended_ = true;
        ready_.clear();
    });
}

}  // namespace korvat::py
