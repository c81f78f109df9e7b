// korvat.Simulator: the simulated board on loopback, its counters, state and
// record of what it sent.
#include "sim/simulator.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "bindings.h"
#include "errors.h"
#include "files/error.h"
#include "files/recording_place.h"
#include "files/replay_read.h"
#include "files/segments.h"
#include "protocol/socket.h"
#include "sim/addresses.h"
#include "sim/replay.h"
#include "sim/signal.h"
#include "wait.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

// One row of Simulator.record(); the field names are the dtype's.
struct RecordRow {
    // The dtype registered in BindSimulator takes its names and offsets from this struct. A field
    // added here must be added there too, and at the same position in the initialiser in Record,
    // which goes by order.
    std::uint16_t channel;
    std::uint64_t round;
    std::uint32_t packet_count;
    std::uint64_t hash;
    std::uint8_t fate;
    std::uint16_t burst_bit;
    std::uint8_t burst_len;
    std::uint8_t range;
    std::uint8_t rate;
};

// The match is exact and case-sensitive. Throw never returns, so no value is needed after it.
sim::Pacing ParsePacing(const std::string& text) {
    if (text == "realtime") return sim::Pacing::kRealTime;
    if (text == "ack") return sim::Pacing::kAcknowledged;
    Throw(Error::kParameter, "pacing must be 'realtime' or 'ack', not '" + text + "'");
}

// Written as a negated range test so that NaN, for which both comparisons are false, is refused as
// well.
void CheckFraction(const char* name, double value) {
    if (!(value >= 0.0 && value <= 1.0))
        Throw(Error::kParameter,
              std::string(name) + " must be a fraction from 0 to 1, not " + std::to_string(value));
}

// Shared by the constructor and set_faults, so both accept exactly the same values.
sim::Faults MakeFaults(double drop, double corrupt, double duplicate, double reorder,
                       double foreign, std::uint64_t seed) {
    CheckFraction("drop", drop);
    CheckFraction("corrupt", corrupt);
    CheckFraction("duplicate", duplicate);
    CheckFraction("reorder", reorder);
    CheckFraction("foreign", foreign);
    // Each fraction may pass alone and the sum still fail: 0.5 + 0.3 + 0.2 + 0.1 is 1.1 and is
    // refused. foreign is left out of the sum, so it may be 1 beside any of the others.
    if (drop + corrupt + duplicate + reorder > 1.0)
        Throw(Error::kParameter, "drop + corrupt + duplicate + reorder must not exceed 1");
    sim::Faults f;
    f.drop = drop;
    f.corrupt = corrupt;
    f.duplicate = duplicate;
    f.reorder = reorder;
    f.foreign = foreign;
    f.seed = seed;
    return f;
}

void CheckLoopback(const char* what, const std::string& text) {
    std::uint32_t addr = 0;
    if (!net::ParseIpv4(text.c_str(), &addr))
        Throw(Error::kAddress, std::string(what) + " '" + text + "' is not dotted-decimal IPv4");
    if (!sim::IsLoopback(addr))
        Throw(Error::kAddress,
              std::string(what) + " " + text + " is not a loopback address (127.0.0.0/8)");
}

// Must run before the code is cast to unsigned, where -1 would turn into a huge positive value.
// The upper bound is exclusive, as the message shows by subtracting one.
void CheckRateCode(long long code) {
    if (code < 0 || code >= sim::kRateCodes)
        Throw(Error::kParameter, "rate code " + std::to_string(code) + " is out of bounds (0-" +
                                     std::to_string(sim::kRateCodes - 1) + ")");
}
void CheckRangeCode(long long code) {
    if (code < 0 || code >= sim::kRangeCodes)
        Throw(Error::kParameter, "range code " + std::to_string(code) + " is out of bounds (0-" +
                                     std::to_string(sim::kRangeCodes - 1) + ")");
}
// None becomes the kNever sentinel, while 0 is a real round and stays 0. Negative values have to
// be refused before the cast, which would wrap them to very large rounds.
std::uint64_t RoundOrNever(const char* name, std::optional<long long> round) {
    if (!round) return sim::StreamFaults::kNever;
    if (*round < 0)
        Throw(Error::kParameter,
              std::string(name) + " must not be negative, not " + std::to_string(*round));
    return static_cast<std::uint64_t>(*round);
}

sim::StreamFaults MakeStreamFaults(std::optional<long long> jumpAt, std::optional<long long> jumpTo,
                                   std::optional<long long> restartAt,
                                   std::optional<long long> stallAt, double stallFor,
                                   std::optional<long long> dieAt) {
    sim::StreamFaults f;
    // Either both are given or neither is; one alone is an error. After this test, checking jumpTo
    // is enough to know that jumpAt is set too.
    if (jumpAt.has_value() != jumpTo.has_value())
        Throw(Error::kParameter, "jump_at and jump_to go together");
    f.jumpAt = RoundOrNever("jump_at", jumpAt);
    if (jumpTo) {
        // The range is tested in 64 bits because the cast below would wrap silently: 4294967296
        // would become 0. The largest value accepted is 4294967295.
        if (*jumpTo < 0 || *jumpTo > 0xFFFFFFFFLL)
            Throw(Error::kParameter,
                  "jump_to must be a 32-bit packet count, not " + std::to_string(*jumpTo));
        f.jumpTo = static_cast<std::uint32_t>(*jumpTo);
    }
    f.restartAt = RoundOrNever("restart_at", restartAt);
    // A stall_for of exactly 0 counts as not given. So stall_at=0 with stall_for=2 passes, while
    // stall_at=5 alone and stall_for=2 alone are both refused.
    if (stallAt.has_value() != (stallFor != 0.0))
        Throw(Error::kParameter, "stall_at and stall_for go together");
    // Zero was already refused by the pairing test, so this catches negative lengths, more than a
    // day, and NaN, which counts as given above because it differs from 0.
    if (stallAt && !(stallFor > 0.0 && stallFor <= 86400.0))
        Throw(Error::kParameter,
              "stall_for must be from 0 to 86400 seconds, not " + std::to_string(stallFor));
    f.stallAt = RoundOrNever("stall_at", stallAt);
    f.stallSeconds = stallFor;
    f.dieAt = RoundOrNever("die_at", dieAt);
    return f;
}

// A recording for the simulator to play.
struct PyReplay {
    // Handing a recording to a simulator copies this pointer, so the Python Replay object may be
    // dropped while the simulator plays it, and several simulators can share one recording. It is
    // const because of that sharing.
    std::shared_ptr<const sim::Replay> replay;
};

// Python's names for the tool's options in the files library's messages.
std::string InPythonTerms(std::string why) {
    const auto swap = [&](const std::string& from, const std::string& to) {
        if (why.size() >= from.size() &&
            why.compare(why.size() - from.size(), from.size(), from) == 0)
            why.replace(why.size() - from.size(), from.size(), to);
    };
    swap("give it (--range)", "give replay_range");
    swap("(leave out --group)", "(leave out replay_group)");
    return why;
}

// The files library's reader, as `korvat sim --replay` uses it. range: -1
// for a file that says it; group: "" for a single board's file.
PyReplay LoadReplay(const std::string& path, int range, std::string group) {
    try {
        const pyb::gil_scoped_release unlocked;
        // A board is a file of its own (CSV), or an HDF5 group.
        const std::string file = files::BoardPath(path, &group);
        return {files::LoadReplay(file, range, group)};
    } catch (const files::GroupNeeded& e) {
        const std::string last = "'board" + std::to_string(e.Boards()) + "'";
        Throw(Error::kParameter, e.Path() + " holds " + std::to_string(e.Boards()) +
                                     " boards: choose one with replay_group='board1'" +
                                     (e.Boards() > 1 ? " .. " + last : std::string()));
    } catch (const files::Error& e) {
        Throw(Error::kParameter, InPythonTerms(e.what()));
    } catch (const std::bad_alloc&) {
        Throw(Error::kParameter, "cannot read " + path + ": not enough memory");
    }
}

// Channels are numbered from 1, so 0 is refused and 32 is accepted.
void CheckChannel(long long channel) {
    if (channel < 1 || channel > sim::kChannels)
        Throw(Error::kParameter, "channel " + std::to_string(channel) + " is out of bounds (1-32)");
}

// The pointer to member picks which counter to copy, so one loop serves them all. The result is a
// fresh array that later counting does not change.
pyb::array_t<std::uint64_t> PerChannel(const sim::Counters& c,
                                       std::uint64_t sim::ChannelCounters::*field) {
    pyb::array_t<std::uint64_t> out(sim::kChannels);
    auto v = out.mutable_unchecked<1>();
    for (unsigned i = 0; i < sim::kChannels; ++i) v(i) = c.channel[i].*field;
    return out;
}

class PySimulator {
  public:
    PySimulator(std::string address, int port, const std::string& pacing, long long window,
                double ackTimeout, long long rounds, std::uint64_t seed, int rate, int range,
                double drop, double corrupt, double duplicate, double reorder, double foreign,
                std::uint64_t faultSeed, std::string foreignAddress, double diPeriod,
                bool answerConnect, bool record, std::optional<long long> jumpAt,
                std::optional<long long> jumpTo, std::optional<long long> restartAt, bool flat,
                std::optional<long long> stallAt, double stallFor, std::optional<long long> dieAt,
                const PyReplay* replay, bool loop, double clockPpm, double jitterMs,
                std::uint64_t jitterSeed, bool sharedSignal) {
        CheckLoopback("simulator address", address);
        if (!foreignAddress.empty()) CheckLoopback("foreign address", foreignAddress);
        if (port < 0 || port > 65535)
            Throw(Error::kParameter,
                  "port " + std::to_string(port) + " is out of bounds (0-65535)");
        if (window < 1 || window > 1'000'000)
            Throw(Error::kParameter, "window must be from 1 to 1000000 frames");
        if (rounds < 0) Throw(Error::kParameter, "rounds must not be negative");
        if (!(ackTimeout > 0.0)) Throw(Error::kParameter, "ack_timeout must be positive");
        if (!(diPeriod >= 0.0)) Throw(Error::kParameter, "di_period must not be negative");
        CheckRateCode(rate);
        CheckRangeCode(range);
        config_.address = std::move(address);
        config_.port = static_cast<std::uint16_t>(port);
        config_.pacing = ParsePacing(pacing);
        config_.window = static_cast<unsigned>(window);
        config_.ackTimeoutMs = static_cast<int>(std::lround(ackTimeout * 1000.0));
        config_.rounds = static_cast<std::uint64_t>(rounds);
        config_.signalSeed = seed;
        config_.rateCode = static_cast<unsigned>(rate);
        config_.rangeCode = static_cast<unsigned>(range);
        config_.faults = MakeFaults(drop, corrupt, duplicate, reorder, foreign, faultSeed);
        config_.foreignAddress = std::move(foreignAddress);
        config_.diPeriodMs = static_cast<int>(std::lround(diPeriod * 1000.0));
        config_.answerConnect = answerConnect;
        config_.record = record;
        config_.flat = flat;
        config_.stream = MakeStreamFaults(jumpAt, jumpTo, restartAt, stallAt, stallFor, dieAt);
        if (replay) config_.replay = replay->replay;
        config_.loop = loop;
        if (!(std::fabs(clockPpm) <= sim::kMaxClockPpm))
            Throw(Error::kParameter, "clock_ppm must be from -10000 to 10000");
        if (!(jitterMs >= 0.0 && jitterMs <= sim::kMaxJitterMs))
            Throw(Error::kParameter, "jitter_ms must be from 0 to 1000");
        config_.clock.ppm = clockPpm;
        config_.clock.jitterMs = jitterMs;
        config_.clock.jitterSeed = jitterSeed;
        config_.clock.sharedSignal = sharedSignal;
        sim_ = std::make_shared<sim::Simulator>(config_);
        std::string error;
        net::FailureKind failure = net::FailureKind::kNone;
        bool ok;
        {
            pyb::gil_scoped_release nogil;
            ok = sim_->Start(&error, &failure);
        }
        if (!ok) {
            sim_.reset();
            const bool inUse = failure == net::FailureKind::kPortInUse;
            Throw(inUse ? Error::kPortInUse : Error::kBase, "simulator: " + error);
        }
    }

    void Close() {
        // Other threads see it closed at once; one still waiting on it keeps
        // it alive until its wait ends.
        std::shared_ptr<sim::Simulator> mine = std::move(sim_);
        // A second Close finds nothing to stop and returns, so calling it repeatedly is harmless.
        if (!mine) return;
        pyb::gil_scoped_release nogil;
        mine->Stop();
        // Without this reset the pointer would be released after nogil, as locals are destroyed in
        // reverse order, and a last reference would then run the simulator's destructor with the
        // GIL held.
        mine.reset();
    }

    // The reference is good only while sim_ stays set. Code that gives up the GIL while using the
    // simulator should take Shared instead, since another thread could call Close in between.
    sim::Simulator& Get() const {
        if (!sim_) Throw(Error::kClosed, "the simulator is closed");
        return *sim_;
    }
    bool Closed() const { return !sim_; }
    std::shared_ptr<sim::Simulator> Shared() const {
        // Called only for its ClosedError, so that the pointer returned is never null.
        Get();
        return sim_;
    }
    const sim::Config& Config() const { return config_; }

    pyb::array Record() const {
        // A copy of the frames fixes their number, so the array sized from it matches the loop
        // even if more are sent meanwhile. With no frames the result is an empty array.
        const std::vector<sim::SentFrame> frames = Get().Record();
        pyb::array_t<RecordRow> out(static_cast<pyb::ssize_t>(frames.size()));
        auto* rows = out.mutable_data();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const sim::SentFrame& f = frames[i];
            rows[i] = RecordRow{
                f.channel,  f.round,    f.pkgCnt,    f.hash,    static_cast<std::uint8_t>(f.fate),
                f.burstBit, f.burstLen, f.rangeCode, f.rateCode};
        }
        return out;
    }

    pyb::array_t<float> ExpectedVolts(int channel, long long block, std::optional<int> range,
                                      std::optional<int> rate) const {
        CheckChannel(channel);
        // A pure function of the seed: only the codes in force need the board.
        if (block < 0) Throw(Error::kParameter, "block must not be negative");
        // These zeros are placeholders: if either code is missing, both are worked out again
        // below.
        int rangeCode = range.value_or(0);
        int rateCode = rate.value_or(0);
        // With both codes given the simulator is not consulted, so this works after Close too. If
        // either is missing, the current state supplies it and a closed simulator raises
        // ClosedError. A given code wins over the current one.
        if (!range || !rate) {
            const sim::State s = Get().GetState();
            rangeCode = range.value_or(static_cast<int>(s.rangeCode));
            rateCode = rate.value_or(static_cast<int>(s.rateCode));
        }
        // Checked after the merge, so that the codes finally used are the ones tested before they
        // are cast to unsigned.
        CheckRangeCode(rangeCode);
        CheckRateCode(rateCode);
        std::array<std::int16_t, sim::kSamplesPerBlock> codes{};
        const auto rangeU = static_cast<unsigned>(rangeCode);
        // The seed and the flat setting come from the stored configuration, so the same arguments
        // give the same block each time, whatever has been sent so far.
        sim::BlockCodes(config_.signalSeed, static_cast<unsigned>(channel), rangeU,
                        static_cast<unsigned>(rateCode), static_cast<std::uint64_t>(block),
                        codes.data(), config_.flat);
        pyb::array_t<float> out(sim::kSamplesPerBlock);
        auto v = out.mutable_unchecked<1>();
        for (unsigned i = 0; i < sim::kSamplesPerBlock; ++i)
            v(i) = static_cast<float>(sim::DecodeCode(codes[i], rangeU));
        return out;
    }

  private:
    // Holds what the simulator was started with. set_faults changes the running simulator and not
    // this copy.
    sim::Config config_;
    std::shared_ptr<sim::Simulator> sim_;  // written with the GIL held
};

pyb::dict Counters(const PySimulator& self) {
    const sim::Counters c = self.Get().GetCounters();
    using CC = sim::ChannelCounters;
    pyb::array_t<std::uint64_t> deliverable(sim::kChannels);
    auto d = deliverable.mutable_unchecked<1>();
    for (unsigned i = 0; i < sim::kChannels; ++i) d(i) = c.channel[i].Deliverable();
    return pyb::dict(
        "generated"_a = PerChannel(c, &CC::generated), "sent"_a = PerChannel(c, &CC::sent),
        "dropped"_a = PerChannel(c, &CC::dropped), "corrupted"_a = PerChannel(c, &CC::corrupted),
        "duplicated"_a = PerChannel(c, &CC::duplicated),
        "reordered"_a = PerChannel(c, &CC::reordered), "acks"_a = PerChannel(c, &CC::acks),
        "deliverable"_a = deliverable, "rounds"_a = c.rounds, "commands"_a = c.commands,
        "bad_datagrams"_a = c.badDatagrams, "replies"_a = c.replies, "foreign"_a = c.foreign,
        "moves"_a = c.moves, "refused_moves"_a = c.refusedMoves, "starts"_a = c.starts,
        "ack_timeouts"_a = c.ackTimeouts, "overruns"_a = c.overruns, "late_rounds"_a = c.lateRounds,
        "silenced_rounds"_a = c.silencedRounds, "unheard"_a = c.unheard);
}

// All values come from a single GetState call rather than one call per entry. Raises ClosedError
// once the simulator is closed.
pyb::dict State(const PySimulator& self) {
    const sim::State s = self.Get().GetState();
    return pyb::dict(
        "running"_a = s.running, "sampling"_a = s.sampling, "host_known"_a = s.hostKnown,
        "rate"_a = s.rateCode, "range"_a = s.rangeCode, "digital_out"_a = s.digitalOutput,
        "digital_in"_a = s.digitalInput, "address"_a = s.address, "port"_a = s.port,
        "server_address"_a = s.serverAddress, "server_port"_a = s.serverPort, "host"_a = s.host,
        "rounds_this_start"_a = s.roundsThisStart, "stalled"_a = s.stalled, "dead"_a = s.dead);
}

// Needs no simulator: the description follows from the seed, channel and range code alone. The two
// checks come first because the casts would hide negative numbers.
pyb::dict Signal(std::uint64_t seed, int channel, int range) {
    CheckChannel(channel);
    CheckRangeCode(range);
    const sim::ChannelSignal s =
        sim::DescribeSignal(seed, static_cast<unsigned>(channel), static_cast<unsigned>(range));
    return pyb::dict("wave"_a = sim::WaveformName(s.wave), "frequency"_a = s.frequencyHz,
                     "amplitude"_a = s.amplitudeV, "offset"_a = s.offsetV, "phase"_a = s.phase,
                     "noise"_a = s.noiseV);
}

}  // namespace

void BindSimulator(pyb::module_& m) {
    PYBIND11_NUMPY_DTYPE(RecordRow, channel, round, packet_count, hash, fate, burst_bit, burst_len,
                         range, rate);

    pyb::class_<PySimulator>(m, "Simulator")
        .def(pyb::init<std::string, int, const std::string&, long long, double, long long,
                       std::uint64_t, int, int, double, double, double, double, double,
                       std::uint64_t, std::string, double, bool, bool, std::optional<long long>,
                       std::optional<long long>, std::optional<long long>, bool,
                       std::optional<long long>, double, std::optional<long long>, const PyReplay*,
                       bool, double, double, std::uint64_t, bool>(),
             "address"_a = "127.0.0.1", "port"_a = 0, "pacing"_a = "realtime", "window"_a = 64,
             "ack_timeout"_a = 0.2, "rounds"_a = 0, "seed"_a = 1, "rate"_a = 1, "range"_a = 1,
             "drop"_a = 0.0, "corrupt"_a = 0.0, "duplicate"_a = 0.0, "reorder"_a = 0.0,
             "foreign"_a = 0.0, "fault_seed"_a = 1, "foreign_address"_a = "", "di_period"_a = 1.0,
             "answer_connect"_a = true, "record"_a = false, "jump_at"_a = pyb::none(),
             "jump_to"_a = pyb::none(), "restart_at"_a = pyb::none(), "flat"_a = false,
             "stall_at"_a = pyb::none(), "stall_for"_a = 0.0, "die_at"_a = pyb::none(),
             "replay"_a = nullptr, "loop"_a = false, "clock_ppm"_a = 0.0, "jitter_ms"_a = 0.0,
             "jitter_seed"_a = 1, "shared_signal"_a = false)
        .def("close", &PySimulator::Close)
        .def_property_readonly("closed", &PySimulator::Closed)
        .def_property_readonly("address", [](const PySimulator& s) { return s.Get().Address(); })
        .def_property_readonly("port", [](const PySimulator& s) { return s.Get().Port(); })
        .def_property_readonly("foreign_address",
                               [](const PySimulator& s) { return s.Get().ForeignAddress(); })
        .def_property_readonly("seed", [](const PySimulator& s) { return s.Config().signalSeed; })
        .def("counters", &Counters)
        .def("state", &State)
        .def("record", &PySimulator::Record)
        .def("clear_record", [](PySimulator& s) { s.Get().ClearRecord(); })
        .def(
            "set_faults",
            [](PySimulator& s, double drop, double corrupt, double duplicate, double reorder,
               double foreign, std::uint64_t seed) {
                s.Get().SetFaults(MakeFaults(drop, corrupt, duplicate, reorder, foreign, seed));
            },
            "drop"_a = 0.0, "corrupt"_a = 0.0, "duplicate"_a = 0.0, "reorder"_a = 0.0,
            "foreign"_a = 0.0, "seed"_a = 1)
        .def(
            "wait_stream_done",
            [](PySimulator& s, double timeout) {
                const std::shared_ptr<sim::Simulator> board = s.Shared();
                const bool done = WaitSliced(
                    [&](int ms) { return board->WaitStreamDone(ms) || !board->Running(); },
                    timeout);
                if (!board->Running()) Throw(Error::kClosed, "the simulator was closed");
                return done;
            },
            "timeout"_a)
        .def("expected_volts", &PySimulator::ExpectedVolts, "channel"_a, "block"_a,
             "range"_a = pyb::none(), "rate"_a = pyb::none());

    m.def("signal", &Signal, "seed"_a, "channel"_a, "range"_a);

    pyb::class_<PyReplay>(m, "Replay")
        .def_property_readonly("channels", [](const PyReplay& r) { return r.replay->Channels(); })
        .def_property_readonly("range", [](const PyReplay& r) { return r.replay->RangeCode(); })
        .def_property_readonly("rate", [](const PyReplay& r) { return r.replay->SampleRate(); })
        .def_property_readonly("rounds", [](const PyReplay& r) { return r.replay->Rounds(); });
    m.def("load_replay", &LoadReplay, "path"_a, "range"_a, "group"_a);
}

}  // namespace korvat::py
