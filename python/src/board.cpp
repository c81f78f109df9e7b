// korvat._korvat.Board: connecting, the board's settings and commands,
// streams started, and the bindings of Board and Stream. A whole recording
// is read in board_read.cpp.
#include "board.h"

#include <pybind11/stl.h>

#include <cmath>

#include "bindings.h"
#include "board_args.h"
#include "errors.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {
constexpr unsigned kSamples = acquire::kSamplesPerBlock;
}  // namespace

Board::Board(std::string ip, int port, int localPort, double timeout, int range, int rate,
             double sampleRate, long long ringBlocks) {
    CheckIpv4("board address", ip);
    CheckPort("board port", port, false);
    CheckPort("local port", localPort, true);
    CheckTimeout(timeout);
    CheckRangeCode(range);
    CheckRateCode(rate, sampleRate);
    if (ringBlocks < static_cast<long long>(kBatchBlocks) || ringBlocks > (1LL << 22))
        Throw(Error::kParameter, "ring_blocks must be from 64 to 4194304");
    options_.boardIp = std::move(ip);
    options_.boardPort = static_cast<std::uint16_t>(port);
    options_.localPort = static_cast<std::uint16_t>(localPort);
    options_.connectTimeoutMs = Millis(timeout);
    options_.rangeCode = static_cast<unsigned>(range);
    options_.rateCode = static_cast<unsigned>(rate);
    options_.sampleRateHz = sampleRate;
    options_.ringBlocks = static_cast<std::size_t>(ringBlocks);
    view_ = options_;
    Guarded([this] {
        pyb::gil_scoped_release nogil;
        std::lock_guard<std::mutex> g(lock_);
        OpenLocked();
    });
    // Ctrl-C during the connect wait: do not hand out a half-made board.
    if (PyErr_CheckSignals() != 0) {
        Close();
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

Stream* Board::StartStream(const std::vector<int>& asked, std::uint64_t rounds, long long window,
                           double stallSeconds, double reconnectSeconds) {
    std::vector<unsigned> channels = CheckChannels(asked);
    if (window < 1 || window > 4096)
        Throw(Error::kParameter, "window must be from 1 to 4096 rounds");
    if (!(stallSeconds > 0)) stallSeconds = acquire::DefaultStallSeconds(SampleRate());
    std::int64_t startNs = 0;
    const std::uint64_t generation = Run([&](acquire::Session& s) {
        EndStreamsLocked(s);
        s.Start(rounds);
        sampling_ = true;
        startNs = s.StartTimeNs();
        return generation_;
    });
    return new Stream(*this, generation, std::move(channels), rounds,
                      static_cast<std::size_t>(window), stallSeconds, reconnectSeconds, startNs);
}

// ---- bindings

void BindBoard(pyb::module_& m) {
    pyb::class_<Stream>(m, "Stream")
        .def("next", &Stream::Next, "timeout"_a = -1.0)
        .def("close", &Stream::Close)
        .def_property_readonly("ended", &Stream::Ended)
        .def_property_readonly("channels", &Stream::Channels)
        .def_property_readonly("rounds", &Stream::Rounds)
        .def_property_readonly("rounds_out", &Stream::RoundsOut)
        .def_property_readonly("start_time", &Stream::StartTime)
        .def_property_readonly("start_time_ns", &Stream::StartTimeNs)
        .def_property_readonly("overflow", &Stream::Overflow);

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
