/*
 * Gives Python a board, to record from in one call or through a stream of rounds. Arguments are
 * checked first, then the work is done on the session inside Run or under the board's mutex. Read
 * fills arrays allocated beforehand, while a Stream pulls blocks from the session, has an
 * assembler group them into rounds and queues these for Next. A generation number, raised by each
 * start, range or rate change and close, tells an older stream that it is over. Calls that wait
 * for the board go through Interruptible, so that Ctrl-C can end them.
 */
#include "board.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "acquire/record.h"
#include "bindings.h"
#include "errors.h"
#include "protocol/socket.h"
#include "wait.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

constexpr unsigned kSamples = acquire::kSamplesPerBlock;
constexpr std::size_t kBatch = 64;  // blocks taken from the session per slice
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "0.5 s", "3 s"
std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// Rounds to the nearest millisecond: 0.0016 s becomes 2. The 3600 s limit of CheckTimeout keeps
// the result at or below 3600000, well inside an int.
int Millis(double seconds) {
    return static_cast<int>(std::lround(seconds * 1000.0));
}

void CheckTimeout(double seconds) {
    // Negated so that NaN, for which every comparison is false, is refused too.
    if (!(seconds > 0.0) || seconds > 3600.0)
        Throw(Error::kParameter, "timeout must be above 0 and at most 3600 s");
}

void CheckPort(const char* what, int port, bool allowZero) {
    if (port < (allowZero ? 0 : 1) || port > 65535)
        Throw(Error::kParameter, std::string(what) + " " + std::to_string(port) +
                                     " is out of bounds (" + (allowZero ? "0" : "1") + "-65535)");
}

void CheckIpv4(const char* what, const std::string& ip) {
    if (!net::ParseIpv4(ip.c_str(), nullptr))
        Throw(Error::kAddress, std::string(what) + " '" + ip + "' is not dotted-decimal IPv4");
}

void CheckRangeCode(long long code) {
    if (code < 0 || code > 2)
        Throw(Error::kParameter, "range code " + std::to_string(code) + " is out of bounds (0-2)");
}

void CheckRateCode(long long code, double sampleRate) {
    if (code < 0 || code > 3)
        Throw(Error::kParameter, "rate code " + std::to_string(code) + " is out of bounds (0-3)");
    // Zero passes, being the default of set_rate in the bindings; negative, infinite and NaN rates
    // do not.
    if (!(sampleRate >= 0.0) || !std::isfinite(sampleRate))
        Throw(Error::kParameter, "sample_rate must be a positive number of samples per second");
}

// Runs call() (a session call that waits for the board) on a worker thread,
// interrupting the session's wait on Ctrl-C, then throws Interrupted.
template <class F>
void Interruptible(acquire::Session& s, F&& call) {
    if (RunInterruptible(call, [&] { s.Interrupt(); })) {
        // An interrupt that the call did not use up would otherwise stay set in the session and
        // could cut its next wait short.
        s.ClearInterrupt();  // the call may have ended by itself first
        throw Interrupted{};
    }
}

}  // namespace

// Turns a session error into one of the module's own, keeping its text. Kinds without a
// counterpart there are raised as the base error.
void ThrowAcquire(const acquire::Error& e) {
    Error kind = Error::kBase;
    switch (e.Kind()) {
        case acquire::ErrorKind::kAddress:
            kind = Error::kAddress;
            break;
        case acquire::ErrorKind::kPortInUse:
            kind = Error::kPortInUse;
            break;
        case acquire::ErrorKind::kTimeout:
            kind = Error::kTimeout;
            break;
        case acquire::ErrorKind::kOutOfBounds:
            kind = Error::kParameter;
            break;
        case acquire::ErrorKind::kRefused:
        case acquire::ErrorKind::kInterrupted:  // not from Ctrl-C: that raises its own
        case acquire::ErrorKind::kOther:
            break;
    }
    Throw(kind, e.what());
}

void ThrowClosed() {
    Throw(Error::kClosed, "the board is closed");
}

// Keeps the caller's order, which StatsToDict then follows: for {3, 1}, index 0 of its arrays is
// channel 3.
std::vector<unsigned> CheckChannels(const std::vector<int>& channels) {
    if (channels.empty()) Throw(Error::kParameter, "channels must name at least one channel");
    std::array<bool, acquire::kChannels> seen{};
    std::vector<unsigned> out;
    for (int c : channels) {
        // Must come before seen is read: channel 0 would index it at -1.
        if (c < 1 || c > static_cast<int>(acquire::kChannels))
            Throw(Error::kParameter, "channel " + std::to_string(c) + " is out of bounds (1-32)");
        if (seen[c - 1]) Throw(Error::kParameter, "channel " + std::to_string(c) + " given twice");
        seen[c - 1] = true;
        out.push_back(static_cast<unsigned>(c));
    }
    return out;
}

// Builds Python objects, so the GIL must be held. Read and Board::Stats therefore copy the numbers
// out of the session first and call this after Run has returned. A null channels stands for all of
// them.
pyb::dict StatsToDict(const acquire::Stats& s, const std::vector<unsigned>* channels) {
    // Lives until the return, since channels may be pointed at it.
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
        // Channel numbers start at 1, the array of statistics at 0.
        const acquire::ChannelStats& c = s.channel[(*channels)[static_cast<std::size_t>(k)] - 1];
        frames.mutable_at(k) = c.frames;
        lost.mutable_at(k) = c.lost;
        // A channel without frames has no extremes or mean; NaN keeps a number that was never
        // measured from looking like one.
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

// ---- round metadata

void RoundMetaTable::Note(const acquire::Block& b) {
    // A ring indexed by the round modulo its size: with 64 slots, rounds 5 and 69 share slot 5,
    // and whichever is noted later takes it over.
    RoundMeta& m = slots_[b.round % slots_.size()];
    if (m.round != b.round) {
        m = RoundMeta{b.round, b.hostTime, b.pkgCnt, b.timerMark, b.receiveTimeNs};
    } else {
        // The receive times become those of the latest block of the round; the packet count and
        // timer mark stay those of the block noted first.
        m.hostTime = std::max(m.hostTime, b.hostTime);
        m.receiveNs = std::max(m.receiveNs, b.receiveTimeNs);
    }
}

RoundMeta RoundMetaTable::Get(std::uint64_t round) const {
    const RoundMeta& m = slots_[round % slots_.size()];
    // The slot may hold another round by now, or this one was never noted. The NaN time then
    // returned is what BlockDict turns into None.
    if (m.round == round) return m;
    return RoundMeta{round, kNaN, 0, 0};
}

// ---- board

Board::Board(std::string ip, int port, int localPort, double timeout, int range, int rate,
             double sampleRate, long long ringBlocks) {
    // Everything is checked before the session is made, so a bad argument throws without a
    // connection being tried.
    CheckIpv4("board address", ip);
    CheckPort("board port", port, false);
    CheckPort("local port", localPort, true);
    CheckTimeout(timeout);
    CheckRangeCode(range);
    CheckRateCode(rate, sampleRate);
    // The lower bound is one batch, kBatch; the upper one is 2^22.
    if (ringBlocks < static_cast<long long>(kBatch) || ringBlocks > (1LL << 22))
        Throw(Error::kParameter, "ring_blocks must be from 64 to 4194304");
    options_.boardIp = std::move(ip);
    // The narrowing casts here rely on the checks above: no port is over 65535 and no code is
    // negative.
    options_.boardPort = static_cast<std::uint16_t>(port);
    options_.localPort = static_cast<std::uint16_t>(localPort);
    options_.connectTimeoutMs = Millis(timeout);
    options_.rangeCode = static_cast<unsigned>(range);
    options_.rateCode = static_cast<unsigned>(rate);
    options_.sampleRateHz = sampleRate;
    options_.ringBlocks = static_cast<std::size_t>(ringBlocks);
    // A second copy of the options for getters such as BoardAddress, which read it without the
    // mutex. Calls that change a setting replace it with the copy that their Run returns.
    view_ = options_;
    Guarded([this] {
        // The GIL is released before the mutex is taken: a thread waiting for lock_ with the GIL
        // in hand could block the one that holds lock_ and needs the GIL. Guards are destroyed in
        // reverse order, so the mutex is also freed before the GIL is taken back.
        pyb::gil_scoped_release nogil;
        std::lock_guard<std::mutex> g(lock_);
        OpenLocked();
    });
    // Ctrl-C during the connect wait: do not hand out a half-made board.
    if (PyErr_CheckSignals() != 0) {
        Close();
        // Passes on the Python exception that PyErr_CheckSignals has set.
        throw pyb::error_already_set();
    }
}

Board::~Board() {
    if (closed_.load()) return;
    try {
        Close();
    } catch (...) {
        // A destructor reports nothing; the session's own destructor has
        // stopped and disconnected.
    }
}

// Needs lock_ held. The session is kept in a local until it is connected, so a connect that fails
// or is interrupted leaves session_ empty.
void Board::OpenLocked() {
    auto s = std::make_unique<acquire::Session>(options_);
    // Throws with the reason; the session then is closed.
    Interruptible(*s, [&] { s->Connect(); });
    session_ = std::move(s);
    closed_.store(false);
}

// Hands the held mutex to the caller through g. The reference is good only while g holds it,
// because Close destroys the session under the same mutex. On BoardClosed g holds the mutex as
// well, until the caller's g goes out of scope.
acquire::Session& Board::Lock(std::unique_lock<std::mutex>& g) {
    g = std::unique_lock<std::mutex>(lock_);
    if (!session_) throw BoardClosed{};
    return *session_;
}

// Needs lock_ held. No stream is told directly: one that carries an older generation number finds
// the difference at its next Pull and ends.
void Board::EndStreamsLocked(acquire::Session& s) {
    ++generation_;
    if (sampling_) StopLocked(s);
}

void Board::StopLocked(acquire::Session& s) {
    // If Stop throws, sampling_ stays true and the next EndStreamsLocked tries again.
    s.Stop();
    sampling_ = false;
}

void Board::Close() {
    // Needs the GIL held on entry, as releasing it does.
    pyb::gil_scoped_release nogil;
    std::lock_guard<std::mutex> g(lock_);
    // A second close ends here without an error.
    if (!session_) return;
    // Streams still open get BoardClosed from Lock at their next call and end quietly.
    ++generation_;
    sampling_ = false;
    closed_.store(true);
    session_->Disconnect();
    session_.reset();
}

// A running stream ends: its blocks would change range or rate halfway.
void Board::SetRange(int code) {
    CheckRangeCode(code);
    view_ = Run([&](acquire::Session& s) {
        EndStreamsLocked(s);
        s.SetRange(static_cast<unsigned>(code));
        // Stored only once the session has taken it: if its SetRange throws, options_ and view_
        // keep the old code, though the stream has ended by then.
        options_.rangeCode = static_cast<unsigned>(code);
        return options_;
    });
}

void Board::SetRate(int code, double sampleRate) {
    CheckRateCode(code, sampleRate);
    view_ = Run([&](acquire::Session& s) {
        // The order is that of SetRange: end the stream, change the session, then store code and
        // rate together.
        EndStreamsLocked(s);
        s.SetRate(static_cast<unsigned>(code), sampleRate);
        options_.rateCode = static_cast<unsigned>(code);
        options_.sampleRateHz = sampleRate;
        return options_;
    });
}

double Board::SampleRate() {
    // Asks the session and not options_, which may hold 0 where only a rate code was given.
    return Run([](acquire::Session& s) { return s.SampleRate(); });
}

std::uint64_t Board::RoundsFor(double seconds) {
    const double rate = SampleRate();
    // Also catches NaN. Without a rate, seconds cannot be turned into rounds.
    if (!(rate > 0))
        Throw(Error::kParameter, "the sample rate of this rate code is unknown: give sample_rate");
    // Beyond 2^63 blocks the conversion to a count is undefined; nobody records that long.
    if (!(seconds > 0 && seconds * rate / kSamples < 0x1p63))
        Throw(Error::kParameter,
              "seconds must be above 0 and finite, not " + std::to_string(seconds));
    // Limits by time alone, the reverse of the Limits{0, rounds} that Read passes to Record.
    return acquire::RoundsFor(acquire::Limits{seconds, 0}, rate);
}

void Board::SetDigitalOut(int value) {
    if (value < 0 || value > 255)
        Throw(Error::kParameter,
              "digital output " + std::to_string(value) + " is out of bounds (0-255)");
    Run([value](acquire::Session& s) { s.SetDigitalOutput(static_cast<std::uint8_t>(value)); });
    // Remembered only after the session call has succeeded, so a failed one leaves the previous
    // value. It is what was last sent, not something read back from the board.
    digitalOut_ = static_cast<unsigned>(value);
}

unsigned Board::ReadDigitalIn(double timeout) {
    CheckTimeout(timeout);
    unsigned value = 0;
    Run([&, ms = Millis(timeout)](acquire::Session& s) {
        // A time-out or Ctrl-C leaves by an exception, so the initial 0 is never returned as if it
        // had been read.
        Interruptible(s, [&] { value = s.ReadDigitalInput(ms); });
    });
    return value;
}

void Board::SetBoardAddress(const std::string& ip, int port, double timeout) {
    CheckIpv4("board address", ip);
    CheckPort("board port", port, false);
    CheckTimeout(timeout);
    view_ = Run([&](acquire::Session& s) {
        Interruptible(
            s, [&] { s.SetBoardAddress(ip, static_cast<std::uint16_t>(port), Millis(timeout)); });
        // Stored only after success. Read names this address in its error, and BoardAddress
        // returns it by way of view_.
        options_.boardIp = ip;
        options_.boardPort = static_cast<std::uint16_t>(port);
        return options_;
    });
}

void Board::SetServerAddress(const std::string& ip, int port, double timeout) {
    CheckIpv4("server address", ip);
    CheckPort("server port", port, false);
    CheckTimeout(timeout);
    // Unlike SetBoardAddress, this leaves options_ and view_ as they were.
    Run([&](acquire::Session& s) {
        Interruptible(
            s, [&] { s.SetServerAddress(ip, static_cast<std::uint16_t>(port), Millis(timeout)); });
    });
}

pyb::tuple Board::BoardAddress() const {
    return pyb::make_tuple(view_.boardIp, view_.boardPort);
}

pyb::dict Board::Stats() {
    const acquire::Stats s = Run([](acquire::Session& session) { return session.GetStats(); });
    return StatsToDict(s, nullptr);
}

// Records in one blocking call. Blocks go from acquire::Record through hooks.sink to the metadata
// table and the assembler, whose callback writes each round straight into its place in the arrays.
// A recording that stalls after some data is returned cut to the rounds that arrived.
pyb::dict Board::Read(const std::vector<int>& asked, std::uint64_t rounds, double stallSeconds,
                      double reconnectSeconds) {
    const std::vector<unsigned> channels = CheckChannels(asked);
    if (rounds == 0) Throw(Error::kParameter, "a recording needs at least one frame per channel");
    const std::size_t cols = channels.size();
    // Divided, not multiplied: a huge count must not wrap into a small one.
    if (rounds > (std::uint64_t{1} << 34) / kSamples / cols)
        Throw(Error::kParameter, "the recording would not fit in memory; use stream()");
    // Cannot overflow: the check above keeps rounds * kSamples * cols within 2^34 values, which is
    // 64 GiB of floats.
    const std::uint64_t samples = rounds * kSamples;

    // Everything is allocated before sampling starts; missing blocks stay NaN.
    pyb::array_t<float> volts(
        {static_cast<pyb::ssize_t>(cols), static_cast<pyb::ssize_t>(samples)});
    pyb::array_t<double> times(static_cast<pyb::ssize_t>(rounds));
    pyb::array_t<std::uint32_t> pkgCnts(static_cast<pyb::ssize_t>(rounds));
    pyb::array_t<std::uint32_t> marks(static_cast<pyb::ssize_t>(rounds));
    pyb::array_t<bool> missing(
        {static_cast<pyb::ssize_t>(rounds), static_cast<pyb::ssize_t>(cols)});
    // The callback below writes through these plain pointers, so it touches no Python object while
    // the recording runs.
    float* v = volts.mutable_data();
    double* t = times.mutable_data();
    std::uint32_t* pc = pkgCnts.mutable_data();
    std::uint32_t* tm = marks.mutable_data();
    bool* miss = missing.mutable_data();
    std::fill(v, v + samples * cols, std::numeric_limits<float>::quiet_NaN());
    std::fill(t, t + rounds, kNaN);
    std::fill(pc, pc + rounds, 0u);
    std::fill(tm, tm + rounds, 0u);
    // Starts as true, in step with the NaN above: a round that the assembler never emits stays
    // marked as missing.
    std::fill(miss, miss + rounds * cols, true);

    // As many slots as the assembler's window has rounds, so that a round's metadata is still in
    // its slot when the assembler emits it.
    RoundMetaTable meta(64);
    acquire::Assembler assembler(
        channels,
        [&](const acquire::Rows& r) {
            // A round past the requested count would be written beyond the end of the arrays.
            if (r.round >= rounds) return;
            const RoundMeta m = meta.Get(r.round);
            t[r.round] = m.hostTime;
            pc[r.round] = m.pkgCnt;
            tm[r.round] = m.timerMark;
            for (std::size_t c = 0; c < cols; ++c) {
                // The first sample stands for the channel's whole block: NaN there means that the
                // block did not come.
                miss[r.round * cols + c] = std::isnan(r.values[c]);
                // The assembler gives samples with all channels side by side, the result has one
                // row per channel. With 2 channels, sample 3 of the second one is read from
                // values[3 * 2 + 1], which is values[7], and goes to position 3 of this round's
                // part of row 1.
                float* out = v + c * samples + r.round * kSamples;
                for (unsigned s = 0; s < kSamples; ++s) out[s] = r.values[s * cols + c];
            }
        },
        64);

    acquire::Hooks hooks;
    hooks.sink = [&](const acquire::Block* b, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            // Noted before it is added: Add may complete a round and run the callback at once,
            // which looks the metadata up.
            meta.Note(b[k]);
            assembler.Add(b[k]);
        }
    };
    hooks.stallSeconds = stallSeconds;
    hooks.reconnectSeconds = reconnectSeconds;

    acquire::End end = acquire::End::kLimit;
    acquire::Stats stats;
    acquire::Options used;
    std::int64_t startNs = 0;
    double rate = 0;
    Run([&](acquire::Session& s) {
        EndStreamsLocked(s);
        // Set for the time of the recording and cleared on both ways out; left true, it would make
        // the next EndStreamsLocked stop a session that is not sampling.
        sampling_ = true;
        try {
            // Ctrl-C interrupts the session, whatever it waits for (blocks,
            // or a board to reconnect to), and raises once it has stopped.
            Interruptible(s, [&] { end = acquire::Record(s, acquire::Limits{0, rounds}, hooks); });
        } catch (...) {
            sampling_ = false;
            throw;
        }
        sampling_ = false;
        // Statistics, start time, rate and options are taken in the same Run as the recording, so
        // that a later start or setting change cannot mix into the result.
        stats = s.GetStats();
        // A stalled recording spans the rounds that arrived.
        assembler.Finish(stats.rounds);
        startNs = s.StartTimeNs();
        rate = s.SampleRate();
        used = options_;
    });
    // Only a stall without a single frame is an error. With some data the result is returned and
    // its "stalled" entry is true.
    if (end == acquire::End::kStalled && stats.frames == 0)
        Throw(Error::kTimeout, "no data from the board " + used.boardIp + ":" +
                                   std::to_string(used.boardPort) +
                                   " after starting the recording");

    // Never more than was allocated, whatever the statistics count; the copies below depend on it.
    const std::uint64_t arrived = std::min(stats.rounds, rounds);
    if (arrived < rounds) {
        const auto kept = static_cast<pyb::ssize_t>(arrived);
        pyb::array_t<float> shorter(
            {static_cast<pyb::ssize_t>(cols), kept * static_cast<pyb::ssize_t>(kSamples)});
        // Copied row by row, because the rows get shorter. With 10 rounds asked and 4 arrived, row
        // 1 starts at 10 * kSamples in the old array and at 4 * kSamples in the new one.
        for (std::size_t c = 0; c < cols; ++c)
            std::memcpy(shorter.mutable_data() + c * arrived * kSamples, v + c * samples,
                        arrived * kSamples * sizeof(float));
        volts = shorter;
        // Given no base object, pybind11 copies from the pointer, and the new array is complete
        // before the assignment lets go of the old one that owns the memory.
        times = pyb::array_t<double>(kept, t);
        pkgCnts = pyb::array_t<std::uint32_t>(kept, pc);
        marks = pyb::array_t<std::uint32_t>(kept, tm);
        // Rounds are the first axis here, so the rounds kept are one piece at the front, unlike in
        // volts.
        missing = pyb::array_t<bool>({kept, static_cast<pyb::ssize_t>(cols)}, miss);
    }
    const double start = static_cast<double>(startNs) / 1e9;
    return pyb::dict(
        "volts"_a = volts, "channels"_a = channels, "rate"_a = rate, "range"_a = used.rangeCode,
        "rate_code"_a = used.rateCode, "start_time"_a = start, "receive_times"_a = times,
        "packet_counts"_a = pkgCnts, "timer_marks"_a = marks, "missing"_a = missing,
        "stalled"_a = end == acquire::End::kStalled, "stalled_after"_a = stats.lastDataSeconds,
        "stats"_a = StatsToDict(stats, &channels));
}

Stream* Board::StartStream(const std::vector<int>& asked, std::uint64_t rounds, long long window,
                           double stallSeconds, double reconnectSeconds) {
    std::vector<unsigned> channels = CheckChannels(asked);
    if (window < 1 || window > 4096)
        Throw(Error::kParameter, "window must be from 1 to 4096 rounds");
    // Zero, a negative number or NaN selects the default for the sample rate. SampleRate makes a
    // Run of its own, so it is called before the one below and not inside it.
    if (!(stallSeconds > 0)) stallSeconds = acquire::DefaultStallSeconds(SampleRate());
    std::int64_t startNs = 0;
    const std::uint64_t generation = Run([&](acquire::Session& s) {
        EndStreamsLocked(s);
        s.Start(rounds);
        sampling_ = true;
        startNs = s.StartTimeNs();
        // Read after EndStreamsLocked has raised it: if it was 4, this stream gets 5, and a stream
        // still holding 4 ends at its next Pull.
        return generation_;
    });
    // The binding of start_stream takes ownership of this pointer. Its keep_alive holds the board
    // for as long as the stream lives, since the stream keeps a reference to it.
    return new Stream(*this, generation, std::move(channels), rounds,
                      static_cast<std::size_t>(window), stallSeconds, reconnectSeconds,
                      static_cast<double>(startNs) / 1e9);
}

// ---- stream

Stream::Stream(Board& board, std::uint64_t generation, std::vector<unsigned> channels,
               std::uint64_t rounds, std::size_t window, double stallSeconds,
               double reconnectSeconds, double startTime)
    : board_(board),
      generation_(generation),
      channels_(std::move(channels)),
      rounds_(rounds),
      stallSeconds_(stallSeconds),
      reconnectSeconds_(reconnectSeconds),
      startTime_(startTime),
      meta_(window),
      assembler_(
          channels_, [this](const acquire::Rows& r) { OnRows(r); }, window),
      batch_(kBatch) {}

Stream::~Stream() {
    if (ended_) return;
    try {
        Close();
    } catch (...) {
        // A closed board has nothing left to stop.
    }
}

// Called by the assembler from within Add and Finish, both in Pull; what it queues in ready_ is
// handed out by TakeFront.
void Stream::OnRows(const acquire::Rows& r) {
    // With rounds_ at 0 the stream has no limit.
    if (rounds_ != 0 && r.round >= rounds_) return;
    const std::size_t cols = channels_.size();
    if (r.missingBlocks == cols) {
        // Nothing of it came: one more round of a run (a stall or a gap may
        // make many).
        if (!ready_.empty()) {
            Round& last = ready_.back();
            // Only the round right after the run extends it: empty rounds 10, 11 and 12 become one
            // entry with round 10 and emptyRun 3. A long outage so costs one small entry and not a
            // block of NaN for each round.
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
        // As in Read, NaN in the first sample marks the whole block as missing.
        out.missing[c] = std::isnan(r.values[c]) ? 1 : 0;
        float* dst = out.volts.data() + c * kSamples;
        for (unsigned s = 0; s < kSamples; ++s) dst[s] = r.values[s * cols + c];
    }
    ready_.push_back(std::move(out));
}

// Removes one round from the queue, which must not be empty. An entry with emptyRun 0 is a real
// round and moves out whole; a run is unfolded one round per call.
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
    // The run gives up its first round and stays in front: round 10 with emptyRun 3 becomes round
    // 11 with emptyRun 2, and is dropped when it reaches 0.
    ++front.meta.round;
    if (--front.emptyRun == 0) ready_.pop_front();
    return r;
}

// One slice of waiting, with the board's mutex held by the caller. True ends the wait, with a
// round in *out or, when the stream has ended, with nothing in it; false asks for another slice.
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
    // Rounds in hand go out before the session is asked for more, as one batch may complete
    // several.
    if (!ready_.empty()) return take();
    if (finished_) {
        ended_ = true;
        return true;
    }
    acquire::Wait why = acquire::Wait::kTimeout;
    const std::size_t n = s.Next(batch_.data(), batch_.size(), sliceMs, &why);
    for (std::size_t k = 0; k < n; ++k) {
        // Same order as in Read: OnRows may run inside Add and needs the metadata.
        meta_.Note(batch_[k]);
        assembler_.Add(batch_[k]);
    }
    // Asked for only when blocks came or the session ended, not at each idle slice.
    if (n > 0 || why == acquire::Wait::kEnd) overflow_.store(s.GetStats().overflow);
    if (why == acquire::Wait::kEnd) {
        assembler_.Finish(rounds_);  // blocks of which nothing came, as lost
        finished_ = true;
        // Sampling stops now, though rounds may still wait in ready_. Later calls hand them out,
        // and ended_ is set only when none is left.
        if (board_.generation_ == generation_) board_.StopLocked(s);
    }
    if (!ready_.empty()) return take();
    if (finished_) {
        ended_ = true;
        return true;
    }
    // Reached only with nothing to hand out. A silence shorter than the stall time just means
    // another slice.
    if (!s.Stalled(stallSeconds_)) return false;
    const acquire::Stats st = s.GetStats();
    char text[200];
    std::snprintf(text, sizeof text, "the board stopped sending after %llu %s (%.1f s)",
                  static_cast<unsigned long long>(st.rounds), st.rounds == 1 ? "block" : "blocks",
                  st.lastDataSeconds);
    // Without a reconnect time a stall ends the wait with a time-out error.
    if (reconnectSeconds_ <= 0)
        throw acquire::Error(acquire::ErrorKind::kTimeout,
                             std::string(text) + ": no data for " + Seconds(stallSeconds_));
    try {
        // Other calls on the board wait while this runs, as the mutex stays held. Ctrl-C still
        // ends it, through Interruptible.
        Interruptible(s, [&] { s.Reconnect(reconnectSeconds_); });
    } catch (const acquire::Error& e) {
        throw acquire::Error(e.Kind(), std::string(text) + " and reconnecting failed: " + e.what());
    }
    // Reconnected, but there is no round yet: the next slice goes on reading into the same
    // assembler.
    return false;
}

pyb::object Stream::Next(double timeoutSeconds) {
    std::optional<Round> round;
    const bool got = Guarded([&] {
        return WaitSliced(
            [&](int ms) {
                // Locked for one slice at a time, so that other threads reach the board in between
                // and a close or a new start is noticed at the next slice.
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
    // None means either a time-out or the end of the stream; the ended property tells them apart.
    if (!got || !round) return pyb::none();
    // Rounds of which nothing came count too, as TakeFront hands them out one by one.
    ++roundsOut_;
    return ToPython(*round);
}

pyb::dict Stream::ToPython(Round& r) const {
    return BlockDict(r.meta, r.volts, r.missing);
}

// Expects volts to hold kSamples values for each entry of missing, channel after channel. That is
// the layout of the array as well, so a single copy is enough.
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
    // The NaN time is the mark of a round without frames; its receiveNs was never set from a
    // block.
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
            // Stops the board only while this stream is the current one; otherwise closing an old
            // stream would stop the one that replaced it.
            if (board_.generation_ == generation_) {
                ++board_.generation_;
                // Already false when Pull saw the session end and stopped it.
                if (board_.sampling_) board_.StopLocked(s);
            }
        } catch (const BoardClosed&) {
            // Closing the board has stopped everything already.
        }
        // Also set when the board was closed first, so that further calls of Close return at once.
        ended_ = true;
        ready_.clear();
    });
}

// ---- bindings

void BindBoard(pyb::module_& m) {
    // Bound before Board, so that the signature of start_stream can show the Python name of its
    // result. It has no constructor here: Python gets a stream only from start_stream.
    pyb::class_<Stream>(m, "Stream")
        .def("next", &Stream::Next, "timeout"_a = -1.0)
        .def("close", &Stream::Close)
        .def_property_readonly("ended", &Stream::Ended)
        .def_property_readonly("channels", &Stream::Channels)
        .def_property_readonly("rounds", &Stream::Rounds)
        .def_property_readonly("rounds_out", &Stream::RoundsOut)
        .def_property_readonly("start_time", &Stream::StartTime)
        .def_property_readonly("overflow", &Stream::Overflow);

    // Apart from the sample_rate of set_rate no argument has a default here, so the Python caller
    // passes every value.
    pyb::class_<Board>(m, "Board")
        .def(pyb::init<std::string, int, int, double, int, int, double, long long>(), "ip"_a,
             "port"_a, "local_port"_a, "timeout"_a, "range"_a, "rate"_a, "sample_rate"_a,
             "ring_blocks"_a)
        .def("close", &Board::Close)
        .def_property_readonly("closed", &Board::Closed)
        .def("set_range", &Board::SetRange, "code"_a)
        .def("set_rate", &Board::SetRate, "code"_a, "sample_rate"_a = 0.0)
        .def_property_readonly("range", &Board::Range)
        .def_property_readonly("rate_code", &Board::RateCode)
        .def_property_readonly("sample_rate", &Board::SampleRate)
        .def("set_digital_out", &Board::SetDigitalOut, "value"_a)
        .def_property_readonly("digital_out", &Board::DigitalOut)
        .def("read_digital_in", &Board::ReadDigitalIn, "timeout"_a)
        .def("set_board_address", &Board::SetBoardAddress, "ip"_a, "port"_a, "timeout"_a)
        .def("set_server_address", &Board::SetServerAddress, "ip"_a, "port"_a, "timeout"_a)
        .def_property_readonly("board_address", &Board::BoardAddress)
        .def_property_readonly("timeout", &Board::Timeout)
        .def("rounds_for", &Board::RoundsFor, "seconds"_a)
        .def("read", &Board::Read, "channels"_a, "rounds"_a, "stall"_a, "reconnect"_a)
        .def("start_stream", &Board::StartStream, "channels"_a, "rounds"_a, "window"_a, "stall"_a,
             "reconnect"_a, pyb::keep_alive<0, 1>(), pyb::return_value_policy::take_ownership)
        .def("stats", &Board::Stats);
}

}  // namespace korvat::py
