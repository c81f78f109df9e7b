// korvat::Session: the public face of acquire::Session, reading whole rounds
// through acquire::RoundReader. No internal type crosses the header; the
// internal errors become korvat::Error.
#include "acquire/session.h"

#include <mutex>
#include <string>
#include <utility>

#include "acquire/round_reader.h"
#include "korvat/acquire.h"

namespace korvat {

namespace {

ErrorKind KindOf(acquire::ErrorKind kind) {
    switch (kind) {
        case acquire::ErrorKind::kAddress:
            return ErrorKind::kAddress;
        case acquire::ErrorKind::kPortInUse:
            return ErrorKind::kPortInUse;
        case acquire::ErrorKind::kTimeout:
            return ErrorKind::kTimeout;
        case acquire::ErrorKind::kOutOfBounds:
            return ErrorKind::kOutOfBounds;
        case acquire::ErrorKind::kRefused:
            return ErrorKind::kRefused;
        case acquire::ErrorKind::kInterrupted:
            return ErrorKind::kInterrupted;
        case acquire::ErrorKind::kOther:
            break;
    }
    return ErrorKind::kOther;
}

// Runs body, turning the internal error into the public one.
template <class Body>
auto Translated(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const acquire::Error& e) {
        throw Error(KindOf(e.Kind()), e.what(), e.SysError());
    }
}

acquire::Options Internal(const Options& o) {
    if (o.boardPort == 0)
        throw Error(ErrorKind::kOutOfBounds, "board port 0 is out of bounds (1-65535)");
    if (o.connectTimeoutMs < 1 || o.connectTimeoutMs > 600000)
        throw Error(ErrorKind::kOutOfBounds, "time-out " + std::to_string(o.connectTimeoutMs) +
                                                 " ms is out of bounds (1-600000)");
    if (!(o.stallSeconds >= 0 && o.stallSeconds <= 86400))
        throw Error(ErrorKind::kOutOfBounds, "stall time must be 0 to 86400 s");
    acquire::Options a;
    a.boardIp = o.boardIp;
    a.boardPort = o.boardPort;
    a.localPort = o.localPort;
    a.connectTimeoutMs = o.connectTimeoutMs;
    a.rangeCode = o.rangeCode;
    a.rateCode = o.rateCode;
    a.sampleRateHz = o.sampleRateHz;
    a.stallSeconds = o.stallSeconds;
    return a;
}

}  // namespace

struct Session::Impl {
    explicit Impl(acquire::Options options) : session(std::move(options)), reader(session) {
        session.Connect();
    }
    ~Impl() {
        try {
            session.Stop();
        } catch (...) {
            // Closing regardless: nothing is left to tell.
        }
        session.Disconnect();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    acquire::Session session;
    acquire::RoundReader reader;
    std::mutex lock;  // serialises the calls that are not answered at once
};

namespace {

template <class Impl>
Impl& Live(Impl* impl) {
    if (impl == nullptr) throw Error(ErrorKind::kState, "the session was moved from");
    return *impl;
}

}  // namespace

Session::Session(const Options& options)
    : impl_(Translated([&] { return std::make_unique<Impl>(Internal(options)); })) {}

Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::SetRange(unsigned code) {
    auto& s = Live(impl_.get());
    std::lock_guard<std::mutex> g(s.lock);
    Translated([&] { s.session.SetRange(code); });
}

void Session::SetRate(unsigned code, double sampleRateHz) {
    auto& s = Live(impl_.get());
    std::lock_guard<std::mutex> g(s.lock);
    Translated([&] { s.session.SetRate(code, sampleRateHz); });
}

double Session::SampleRate() const {
    return Live(impl_.get()).session.SampleRate();
}

void Session::Start(std::uint64_t rounds) {
    auto& s = Live(impl_.get());
    std::lock_guard<std::mutex> g(s.lock);
    Translated([&] { s.reader.Start(rounds); });
}

void Session::Stop() {
    auto& s = Live(impl_.get());
    std::lock_guard<std::mutex> g(s.lock);
    Translated([&] { s.session.Stop(); });
}

ReadResult Session::Read(Round& out, int timeoutMs) {
    auto& s = Live(impl_.get());
    std::lock_guard<std::mutex> g(s.lock);
    acquire::RoundInfo info;
    const acquire::ReadStatus status =
        Translated([&] { return s.reader.Read(out.volts.data(), &info, timeoutMs); });
    switch (status) {
        case acquire::ReadStatus::kRound:
            break;
        case acquire::ReadStatus::kTimeout:
            return ReadResult::kTimeout;
        case acquire::ReadStatus::kEnd:
            return ReadResult::kEnd;
        case acquire::ReadStatus::kStalled:
            return ReadResult::kStalled;
        case acquire::ReadStatus::kInterrupted:
            return ReadResult::kInterrupted;
        case acquire::ReadStatus::kNotStarted:
            throw Error(ErrorKind::kState, "Read before Start");
    }
    out.info.index = info.index;
    out.info.lostMask = info.lostMask;
    out.info.epoch = info.epoch;
    out.info.receiveTimeNs = info.receiveTimeNs;
    out.info.packetCount = info.packetCount;
    out.info.timerMark = info.timerMark;
    return ReadResult::kRound;
}

void Session::Interrupt() {
    Live(impl_.get()).session.Interrupt();
}

Stats Session::GetStats() const {
    const acquire::Stats a = Live(impl_.get()).session.GetStats();
    Stats out;
    out.elapsedSeconds = a.elapsed;
    out.frames = a.frames;
    out.lost = a.lost;
    out.rounds = a.rounds;
    out.duplicates = a.duplicates;
    out.overflow = a.overflow;
    out.unplaced = a.unplaced;
    out.afterStop = a.afterStop;
    out.epochs = a.epochCount;
    out.stalls = a.stalls;
    out.expectedByRate = a.expectedByRate;
    for (unsigned c = 0; c < kChannels; ++c) {
        out.channelFrames[c] = a.channel[c].frames;
        out.channelLost[c] = a.channel[c].lost;
    }
    return out;
}

}  // namespace korvat
