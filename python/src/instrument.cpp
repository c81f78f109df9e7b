// korvat._korvat.Instrument: several boards recorded as one instrument
// (acquire/instrument.h), each board's whole recording into numpy arrays
// with every sample's time on the common timeline.
#include "acquire/instrument.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/record.h"
#include "bindings.h"
#include "board.h"
#include "board_args.h"
#include "errors.h"
#include "recording_arrays.h"
#include "wait.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

constexpr unsigned kSamples = acquire::kSamplesPerBlock;
// Blocks an assembler waits for a late one: as Board.read's.
constexpr std::size_t kWindow = 64;

using BoardSpec = std::tuple<std::string, int, int>;  // ip, port, local port

// Rounds waiting to be taken from a stream, all boards together; beyond
// them a round is dropped and counted (sampling never waits for Python).
constexpr std::size_t kQueueRounds = 4096;

// One start of an instrument's sampling, handed out round by round as each
// board's rounds are assembled on its own thread, with their times on the
// common timeline from the board's clock model as it stands then.
class PyInstrumentStream {
  public:
    PyInstrumentStream(acquire::Instrument& inst, std::vector<unsigned> channels,
                       std::uint64_t rounds, std::size_t window, double stallSeconds,
                       double reconnectSeconds);
    ~PyInstrumentStream() {
        try {
            Stop();
            if (onGone_) onGone_();
        } catch (...) {
            // A destructor reports nothing: the boards' loops have ended.
        }
    }
    // Called when the stream goes (its instrument forgets it).
    void OnGone(std::function<void()> f) { onGone_ = std::move(f); }
    PyInstrumentStream(const PyInstrumentStream&) = delete;
    PyInstrumentStream& operator=(const PyInstrumentStream&) = delete;

    // The next round as a dict (its board's place, 1-based, in "board");
    // None once the stream has ended or when timeoutSeconds (negative: no
    // limit) passes first. GIL held.
    pyb::object Next(double timeoutSeconds);
    // Stops sampling and waits for every board's thread. Idempotent; GIL
    // held or not.
    void Stop();
    bool Ended() {
        std::lock_guard<std::mutex> g(lock_);
        return finished_ && queue_.empty();
    }
    std::uint64_t Dropped() {
        std::lock_guard<std::mutex> g(lock_);
        return dropped_;
    }
    const std::vector<unsigned>& Channels() const { return channels_; }

  private:
    struct Round {
        std::size_t board;
        RoundMeta meta;
        std::vector<float> volts;  // channel-major: columns x 500
        std::vector<std::uint8_t> missing;
        std::vector<double> time;
    };
    void Put(std::size_t k, const acquire::Rows& rows);

    acquire::Instrument& inst_;
    const std::vector<unsigned> channels_;
    std::vector<std::unique_ptr<RoundMetaTable>> metas_;
    std::vector<std::unique_ptr<acquire::Assembler>> rows_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Round> queue_;
    std::uint64_t dropped_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread runner_;
    std::function<void()> onGone_;
};

PyInstrumentStream::PyInstrumentStream(acquire::Instrument& inst, std::vector<unsigned> channels,
                                       std::uint64_t rounds, std::size_t window,
                                       double stallSeconds, double reconnectSeconds)
    : inst_(inst), channels_(std::move(channels)) {
    const std::size_t boards = inst.Size();
    std::vector<acquire::Hooks> hooks(boards);
    for (std::size_t k = 0; k < boards; ++k) {
        metas_.push_back(std::make_unique<RoundMetaTable>(window));
        rows_.push_back(std::make_unique<acquire::Assembler>(
            channels_, [this, k](const acquire::Rows& r) { Put(k, r); }, window));
        RoundMetaTable* meta = metas_.back().get();
        acquire::Assembler* assembler = rows_.back().get();
        hooks[k].sink = [meta, assembler](const acquire::Block* b, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                meta->Note(b[i]);
                assembler->Add(b[i]);
            }
        };
        hooks[k].cancel = &stop_;
        hooks[k].stallSeconds = stallSeconds;
        hooks[k].reconnectSeconds = reconnectSeconds;
    }
    runner_ = std::thread([this, rounds, hooks = std::move(hooks)] {
        std::exception_ptr failed;
        try {
            const std::vector<acquire::BoardResult> results = inst_.Record({0, rounds}, hooks);
            for (std::size_t k = 0; k < results.size(); ++k)
                rows_[k]->Finish(results[k].stats.rounds);
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard<std::mutex> g(lock_);
        failure_ = failed;
        finished_ = true;
        ready_.notify_all();
    });
}

void PyInstrumentStream::Put(std::size_t k, const acquire::Rows& rows) {
    Round r;
    r.board = k;
    r.meta = metas_[k]->Get(rows.round);
    const std::size_t cols = rows.columns;
    r.volts.resize(cols * kSamples);
    r.missing.resize(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        r.missing[c] = (rows.missingMask >> c) & 1u;
        for (unsigned s = 0; s < kSamples; ++s)
            r.volts[c * kSamples + s] = rows.values[s * cols + c];
    }
    r.time.resize(kSamples);
    inst_.Times(k, rows.round, r.time.data());
    std::lock_guard<std::mutex> g(lock_);
    if (queue_.size() >= kQueueRounds) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(r));
    ready_.notify_all();
}

pyb::object PyInstrumentStream::Next(double timeoutSeconds) {
    const bool got = WaitSliced(
        [this](int sliceMs) {
            std::unique_lock<std::mutex> g(lock_);
            return ready_.wait_for(g, std::chrono::milliseconds(sliceMs),
                                   [this] { return !queue_.empty() || finished_; });
        },
        timeoutSeconds);
    if (!got) return pyb::none();
    std::unique_lock<std::mutex> g(lock_);
    if (queue_.empty()) {
        if (failure_) {
            const std::exception_ptr e = failure_;
            failure_ = nullptr;
            g.unlock();
            Guarded([&]() -> int { std::rethrow_exception(e); });
        }
        return pyb::none();
    }
    Round r = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    pyb::dict d = BlockDict(r.meta, r.volts, r.missing);
    d["board"] = r.board + 1;
    d["time"] = pyb::array_t<double>(static_cast<pyb::ssize_t>(kSamples), r.time.data());
    return d;
}

void PyInstrumentStream::Stop() {
    stop_.store(true);
    if (!runner_.joinable()) return;
    // The boards' loops see the cancel within a slice of their waits.
    const auto join = [this] { runner_.join(); };
    if (PyGILState_Check() != 0) {
        pyb::gil_scoped_release nogil;
        join();
    } else {
        join();
    }
}

class PyInstrument {
  public:
    PyInstrument(const std::vector<BoardSpec>& boards, double timeout, int range, int rate,
                 double sampleRate, long long ringBlocks) {
        if (boards.empty() || boards.size() > acquire::kMaxBoards)
            Throw(Error::kParameter, "an instrument takes 1 to " +
                                         std::to_string(acquire::kMaxBoards) + " boards, not " +
                                         std::to_string(boards.size()));
        std::vector<acquire::BoardAddress> where;
        for (const auto& [ip, port, localPort] : boards) {
            CheckIpv4("board address", ip);
            CheckPort("board port", port, false);
            CheckPort("local port", localPort, true);
            where.push_back(
                {ip, static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(localPort)});
        }
        CheckTimeout(timeout);
        CheckRangeCode(range);
        CheckRateCode(rate, sampleRate);
        if (ringBlocks < static_cast<long long>(kBatchBlocks) || ringBlocks > (1LL << 22))
            Throw(Error::kParameter, "ring_blocks must be from 64 to 4194304");
        acquire::Options o;
        o.connectTimeoutMs = Millis(timeout);
        o.rangeCode = static_cast<unsigned>(range);
        o.rateCode = static_cast<unsigned>(rate);
        o.sampleRateHz = sampleRate;
        o.ringBlocks = static_cast<std::size_t>(ringBlocks);
        range_ = o.rangeCode;
        rateCode_ = o.rateCode;
        Guarded([&] {
            pyb::gil_scoped_release nogil;
            auto inst = std::make_unique<acquire::Instrument>(where, o);
            if (RunInterruptible([&] { inst->Connect(); }, [&] { inst->Interrupt(); })) {
                inst->Disconnect();
                throw Interrupted{};
            }
            std::lock_guard<std::mutex> g(lock_);
            inst_ = std::move(inst);
        });
    }
    ~PyInstrument() {
        try {
            Close();
        } catch (...) {
            // A destructor reports nothing; the sessions' own destructors
            // stop and disconnect.
        }
    }
    PyInstrument(const PyInstrument&) = delete;
    PyInstrument& operator=(const PyInstrument&) = delete;

    // Runs f(instrument) with the GIL released and the lock held.
    template <class F>
    auto Run(F&& f) {
        return Guarded([&] {
            pyb::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(lock_);
            if (!inst_) throw BoardClosed{};
            return f(*inst_);
        });
    }

    void Close() {
        EndStream();
        pyb::gil_scoped_release nogil;
        std::lock_guard<std::mutex> g(lock_);
        if (inst_) inst_->Disconnect();
        inst_.reset();
    }
    // Starts sampling; the stream hands out rounds as they come. Ends a
    // stream under way. GIL held.
    std::unique_ptr<PyInstrumentStream> StartStream(const std::vector<int>& asked,
                                                    std::uint64_t rounds, long long window,
                                                    double stallSeconds, double reconnectSeconds) {
        const std::vector<unsigned> channels = CheckChannels(asked);
        if (window < 1 || window > 1024) Throw(Error::kParameter, "window must be from 1 to 1024");
        EndStream();
        std::unique_ptr<PyInstrumentStream> out;
        Run([&](acquire::Instrument& inst) {
            out = std::make_unique<PyInstrumentStream>(inst, channels, rounds,
                                                       static_cast<std::size_t>(window),
                                                       stallSeconds, reconnectSeconds);
            return 0;
        });
        // Python owns the stream from here; it tells us when it goes (OnGone).
        // cppcheck-suppress danglingLifetime
        stream_ = out.get();
        out->OnGone([this, gone = out.get()] { Forget(gone); });
        return out;
    }
    // The stream under way goes (its destructor). GIL held.
    void Forget(const PyInstrumentStream* s) {
        if (stream_ == s) stream_ = nullptr;
    }
    // Stops the stream under way, if any. GIL held.
    void EndStream() {
        if (stream_ != nullptr) stream_->Stop();
        stream_ = nullptr;
    }
    bool Closed() {
        pyb::gil_scoped_release nogil;
        std::lock_guard<std::mutex> g(lock_);
        return !inst_;
    }
    std::vector<std::string> Addresses() {
        return Run([](acquire::Instrument& inst) {
            std::vector<std::string> out;
            for (std::size_t k = 0; k < inst.Size(); ++k) out.push_back(inst.Address(k));
            return out;
        });
    }
    double SampleRate() {
        return Run([](acquire::Instrument& inst) { return inst.Board(0).SampleRate(); });
    }
    unsigned Range() const { return range_; }
    unsigned RateCode() const { return rateCode_; }

    std::uint64_t RoundsFor(double seconds) {
        const double rate = SampleRate();
        if (!(rate > 0))
            Throw(Error::kParameter,
                  "the sample rate of this rate code is unknown: give sample_rate");
        if (!(seconds > 0 && seconds * rate / kSamples < 0x1p63))
            Throw(Error::kParameter,
                  "seconds must be above 0 and finite, not " + std::to_string(seconds));
        return acquire::RoundsFor(acquire::Limits{seconds, 0}, rate);
    }

    pyb::list Read(const std::vector<int>& asked, std::uint64_t rounds, double stallSeconds,
                   double reconnectSeconds);

  private:
    std::mutex lock_;
    std::unique_ptr<acquire::Instrument> inst_;
    PyInstrumentStream* stream_ = nullptr;  // the stream under way, Python's to own
    unsigned range_ = 0, rateCode_ = 0;
};

// One board's share of a read: its arrays, the metadata of its pending
// rounds and its assembler.
struct BoardShare {
    BoardShare(const std::vector<unsigned>& channels, std::uint64_t rounds)
        : rec(channels.size(), rounds),
          meta(kWindow),
          assembler(
              channels,
              [this, rounds](const acquire::Rows& r) {
                  if (r.round < rounds) rec.Put(r, meta.Get(r.round));
              },
              kWindow) {}
    RecordingArrays rec;
    RoundMetaTable meta;
    acquire::Assembler assembler;
};

pyb::dict ClockDict(const acquire::ClockEstimate& e) {
    return pyb::dict("rate_hz"_a = e.rateHz, "drift_ppm"_a = e.driftPpm, "jitter_ns"_a = e.jitterNs,
                     "pairs"_a = e.pairs, "segment"_a = e.segment,
                     "timer_mark_linear"_a = e.markLinear, "timer_mark_rate_hz"_a = e.markRateHz);
}

pyb::list PyInstrument::Read(const std::vector<int>& asked, std::uint64_t rounds,
                             double stallSeconds, double reconnectSeconds) {
    const std::vector<unsigned> channels = CheckChannels(asked);
    if (rounds == 0) Throw(Error::kParameter, "a recording needs at least one frame per channel");
    EndStream();
    const std::size_t boards = Run([](acquire::Instrument& inst) { return inst.Size(); });
    // Divided, not multiplied: a huge count must not wrap into a small one.
    if (rounds > (std::uint64_t{1} << 34) / kSamples / channels.size() / boards)
        Throw(Error::kParameter, "the recording would not fit in memory; record fewer frames");
    std::vector<std::unique_ptr<BoardShare>> shares;
    for (std::size_t k = 0; k < boards; ++k)
        shares.push_back(std::make_unique<BoardShare>(channels, rounds));
    std::vector<acquire::Hooks> hooks(boards);
    for (std::size_t k = 0; k < boards; ++k) {
        BoardShare& share = *shares[k];
        hooks[k].sink = [&share](const acquire::Block* b, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                share.meta.Note(b[i]);
                share.assembler.Add(b[i]);
            }
        };
        hooks[k].stallSeconds = stallSeconds;
        hooks[k].reconnectSeconds = reconnectSeconds;
    }
    struct Done {
        std::vector<acquire::BoardResult> results;
        std::vector<std::int64_t> startNs;
        std::vector<double> rate;
        std::vector<std::string> address;
        std::int64_t originNs = 0, skewNs = 0;
    } done;
    std::vector<std::vector<double>> times(boards);
    Run([&](acquire::Instrument& inst) {
        // Ctrl-C interrupts every board's wait, and raises once all stopped.
        if (RunInterruptible(
                [&] {
                    done.results = inst.Record({0, rounds}, hooks);
                },
                [&] { inst.Interrupt(); }))
            throw Interrupted{};
        done.originNs = inst.OriginNs();
        done.skewNs = inst.StartSkewNs();
        for (std::size_t k = 0; k < boards; ++k) {
            const acquire::BoardResult& r = done.results[k];
            shares[k]->assembler.Finish(r.stats.rounds);
            done.startNs.push_back(inst.Board(k).StartTimeNs());
            done.rate.push_back(inst.Board(k).SampleRate());
            done.address.push_back(inst.Address(k));
            // Every round's times from its segment's final fit.
            const std::uint64_t arrived = std::min(r.stats.rounds, rounds);
            times[k].resize(arrived * kSamples);
            acquire::OnwardTimes onward(done.rate.back());
            for (std::uint64_t round = 0; round < arrived; ++round) {
                inst.Times(k, round, times[k].data() + round * kSamples);
                onward.Apply(times[k].data() + round * kSamples, kSamples);
            }
        }
        return 0;
    });
    pyb::list out;
    for (std::size_t k = 0; k < boards; ++k) {
        const acquire::BoardResult& r = done.results[k];
        BoardShare& share = *shares[k];
        const std::uint64_t arrived = std::min(r.stats.rounds, rounds);
        if (arrived < rounds) share.rec.Keep(arrived);
        pyb::array_t<double> time(static_cast<pyb::ssize_t>(times[k].size()), times[k].data());
        out.append(pyb::dict("volts"_a = share.rec.volts, "channels"_a = channels,
                             "rate"_a = done.rate[k], "range"_a = range_, "rate_code"_a = rateCode_,
                             "start_time"_a = static_cast<double>(done.startNs[k]) / 1e9,
                             "receive_times"_a = share.rec.times,
                             "packet_counts"_a = share.rec.pkgCnts,
                             "timer_marks"_a = share.rec.marks, "missing"_a = share.rec.missing,
                             "stalled"_a = r.end == acquire::End::kStalled,
                             "stalled_after"_a = r.stats.lastDataSeconds,
                             "stats"_a = StatsToDict(r.stats, &channels), "time"_a = time,
                             "time_origin_ns"_a = done.originNs, "start_skew_ns"_a = done.skewNs,
                             "board_address"_a = done.address[k], "first_ns"_a = r.firstNs,
                             "clock"_a = ClockDict(r.clock)));
    }
    return out;
}

}  // namespace

void BindInstrument(pyb::module_& m) {
    pyb::class_<PyInstrumentStream>(m, "InstrumentStream")
        .def("next", &PyInstrumentStream::Next, "timeout"_a)
        .def("close", [](PyInstrumentStream& s) { s.Stop(); })
        .def_property_readonly("ended", &PyInstrumentStream::Ended)
        .def_property_readonly("dropped", &PyInstrumentStream::Dropped)
        .def_property_readonly("channels", &PyInstrumentStream::Channels);
    pyb::class_<PyInstrument>(m, "Instrument")
        .def(pyb::init<const std::vector<BoardSpec>&, double, int, int, double, long long>(),
             "boards"_a, "timeout"_a, "range"_a, "rate"_a, "sample_rate"_a, "ring_blocks"_a)
        .def("close", &PyInstrument::Close)
        .def_property_readonly("closed", &PyInstrument::Closed)
        .def_property_readonly("addresses", &PyInstrument::Addresses)
        .def_property_readonly("sample_rate", &PyInstrument::SampleRate)
        .def_property_readonly("range", &PyInstrument::Range)
        .def_property_readonly("rate_code", &PyInstrument::RateCode)
        .def("rounds_for", &PyInstrument::RoundsFor, "seconds"_a)
        .def("read", &PyInstrument::Read, "channels"_a, "rounds"_a, "stall_seconds"_a,
             "reconnect_seconds"_a)
        .def("start_stream", &PyInstrument::StartStream, "channels"_a, "rounds"_a, "window"_a,
             "stall_seconds"_a, "reconnect_seconds"_a, pyb::keep_alive<0, 1>());
}

}  // namespace korvat::py
