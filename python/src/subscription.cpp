// korvat._korvat.Subscription: the rounds a publishing `korvat acquire` puts
// on a NATS JetStream stream, handed out as a local stream hands out its
// blocks. Reading the stream and putting its rounds in order are the
// publish library's (as for `korvat record --from`); this layer turns rounds
// into numpy arrays.
//
// Locking as for the board: the lock is only ever waited for with the GIL
// released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acquire/assembler.h"
#include "bindings.h"
#include "board.h"
#include "errors.h"
#include "publish/round_order.h"
#include "publish/stream_reader.h"
#include "publish/stream_runs.h"
#include "wait.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

namespace {

constexpr unsigned kSamples = acquire::kSamplesPerBlock;
constexpr int kFetch = 64;  // messages asked for at a time
// A round that has not come by then, while later ones wait, is lost (as the
// recorder gives it up).
constexpr auto kGiveUp = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// The publish library's failures as the package's exceptions.
template <class F>
auto Translated(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const publish::BadInput& e) {
        Throw(Error::kParameter, e.what());
    } catch (const publish::TimedOut& e) {
        Throw(Error::kNatsTimeout, e.what());
    } catch (const publish::Error& e) {
        Throw(Error::kNats, e.what());
    }
}

}  // namespace

class Subscription {
  public:
    Subscription(const std::string& url, const std::string& subject, const std::string& stream,
                 const std::string& durable, const std::string& creds, const std::string& ca,
                 bool fromStart, double timeout);
    ~Subscription();
    pyb::object Next(double timeoutSeconds);
    void Close();

    bool Ended() const { return ended_.load(); }
    std::uint64_t RoundsOut() const { return roundsOut_.load(); }
    std::uint64_t MetaSerial() const { return metaSerial_.load(); }
    pyb::dict MetaDict();
    pyb::dict Counts();
    const std::string& Shown() const { return shown_; }
    const std::string& Stream() const { return stream_; }
    const std::string& Subject() const { return subject_; }
    bool Resumed() const { return resumed_; }

  private:
    // A round copied out of its message, to be made into arrays with the GIL.
    struct Out {
        RoundMeta meta;            // hostTime: seconds from the run's start
        std::vector<float> volts;  // channel-major: columns x 500
        std::vector<std::uint8_t> missing;
    };
    // One slice of waiting; true once a round is in *out or the
    // subscription has ended. Lock held, GIL released.
    bool Pull(int sliceMs, std::optional<Out>* out);
    Out Copy(const publish::RoundOrder::Round& r);
    // Durable: everything handed out is done with; acknowledges it. Lock held.
    void AckTaken();
    // One fetch into the runs; notes the run's metadata once its first
    // round came. Lock held, GIL released.
    void Feed(int sliceMs);
    // f() with the GIL released and the lock held.
    template <class F>
    auto Locked(F&& f);

    std::mutex lock_;
    std::atomic<bool> cancel_{false};
    std::unique_ptr<publish::StreamReader> reader_;
    publish::Meta meta_;
    // The subscription reads one run: the first whose round comes.
    publish::StreamRuns runs_;
    std::vector<publish::StreamMessage> batch_;
    const bool durable_;
    double timeout_ = 30;
    std::uint64_t acked_ = 0, ackFailures_ = 0, reconnects_ = 0;
    std::atomic<std::uint64_t> roundsOut_{0};
    std::atomic<std::uint64_t> metaSerial_{0};
    std::array<std::uint64_t, acquire::kChannels> frames_{}, lost_{};
    Clock::time_point lastMessage_ = Clock::now();
    std::atomic<bool> ended_{false};
    std::string shown_, stream_, subject_;
    bool resumed_ = false;
};

Subscription::Subscription(const std::string& url, const std::string& subject,
                           const std::string& stream, const std::string& durable,
                           const std::string& creds, const std::string& ca, bool fromStart,
                           double timeout)
    : durable_(!durable.empty()), timeout_(timeout), subject_(subject) {
    if (!(timeout > 0) || timeout > 86400)
        Throw(Error::kParameter, "timeout must be above 0 and at most a day");
    publish::ReaderOptions ro;
    try {
        ro.link.address = publish::ParseNatsAddress(url);
    } catch (const publish::BadInput& e) {
        Throw(Error::kAddress, e.what());
    }
    ro.link.credsFile = creds;
    ro.link.caFile = ca;
    ro.subject = subject;
    ro.stream = stream;
    ro.durable = durable;
    ro.fromStart = fromStart;
    ro.waitSeconds = timeout;
    Translated([&] { publish::CheckSubject(subject); });
    // Connecting and waiting for the stream on a worker: Ctrl-C cancels it.
    bool interrupted = false;
    Translated([&] {
        pyb::gil_scoped_release nogil;
        interrupted = RunInterruptible(
            [&] { reader_ = std::make_unique<publish::StreamReader>(ro, &cancel_); },
            [&] { cancel_.store(true); });
        if (interrupted) reader_.reset();
    });
    if (interrupted) throw pyb::error_already_set();
    cancel_.store(false);
    shown_ = reader_->Shown();
    stream_ = reader_->Stream();
    resumed_ = reader_->Resumed();
}

void Subscription::Feed(int sliceMs) {
    batch_.clear();
    if (reader_->Fetch(&batch_, kFetch, sliceMs) > 0) {
        lastMessage_ = Clock::now();
        // Asked for another block, with the server there: the ones handed
        // out are done with.
        AckTaken();
        for (publish::StreamMessage& m : batch_) runs_.Add(m.seq, std::move(m.data));
    }
    reconnects_ = reader_->Reconnects();
    if (runs_.HasRun() && metaSerial_.load() == 0) {
        meta_ = runs_.RunMeta();
        ++metaSerial_;
    }
}

Subscription::~Subscription() {
    try {
        Close();
    } catch (...) {
        // A destructor reports nothing; the reader's own destructor has
        // removed its consumer.
    }
}

void Subscription::Close() {
    pyb::gil_scoped_release nogil;
    std::lock_guard<std::mutex> g(lock_);
    ended_.store(true);
    if (!reader_) return;
    AckTaken();
    reader_.reset();
}

void Subscription::AckTaken() {
    if (!durable_ || roundsOut_ == 0 || !runs_.HasRun()) return;
    const std::uint64_t through = runs_.Order().FirstHeldSeq() - 1;
    if (through <= acked_) return;
    if (reader_->AckThrough(through))
        acked_ = through;
    else
        ++ackFailures_;
}

Subscription::Out Subscription::Copy(const publish::RoundOrder::Round& r) {
    const std::vector<unsigned>& channels = meta_.channels;
    Out out;
    out.meta.round = r.index;
    out.volts.assign(channels.size() * kSamples, std::numeric_limits<float>::quiet_NaN());
    out.missing.assign(channels.size(), 1);
    bool any = false;
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const bool have = r.view && r.view->Volts(channels[k], out.volts.data() + k * kSamples);
        out.missing[k] = have ? 0 : 1;
        ++(have ? frames_ : lost_)[channels[k] - 1];
        any = any || have;
    }
    // A round none of whose blocks came has no receive time, as in a local stream.
    out.meta.hostTime = std::numeric_limits<double>::quiet_NaN();
    if (any) {
        out.meta.pkgCnt = r.view->header.pkgCnt;
        out.meta.timerMark = r.view->header.timerMark;
        out.meta.receiveNs = r.view->header.receiveTimeNs;
        out.meta.hostTime = static_cast<double>(out.meta.receiveNs - meta_.startTimeNs) / 1e9;
    }
    return out;
}

bool Subscription::Pull(int sliceMs, std::optional<Out>* out) {
    if (!reader_ || ended_.load()) {
        ended_.store(true);
        return true;
    }
    if (!runs_.HasRun()) {
        if (sliceMs > 0) Feed(sliceMs);
        if (!runs_.HasRun()) return false;
    }
    publish::RoundOrder& order = runs_.Order();
    auto take = [&] {
        if (runs_.RunOver()) {
            // The run is over: its consumer goes (a durable one having
            // acknowledged all).
            ended_.store(true);
            AckTaken();
            reader_.reset();
            return true;
        }
        // Another run took over: what came of this one is handed out.
        if (order.Due() || (runs_.EndedWithoutEnd() && order.Holding()) ||
            (order.Gap() && Clock::now() - lastMessage_ >= kGiveUp)) {
            // The next block is asked for: the ones before are done with,
            // so a subscription killed now gets at most the last block
            // handed out again.
            AckTaken();
            out->emplace(Copy(order.Take()));
            ++roundsOut_;
            return true;
        }
        return false;
    };
    if (take()) return true;
    if (sliceMs <= 0) return false;
    Feed(sliceMs);
    return take();
}

pyb::object Subscription::Next(double timeoutSeconds) {
    std::optional<Out> round;
    const bool got = Translated([&] {
        return WaitSliced(
            [&](int ms) {
                std::lock_guard<std::mutex> g(lock_);
                return Pull(ms, &round);
            },
            timeoutSeconds);
    });
    if (!got || !round) return pyb::none();
    return BlockDict(round->meta, round->volts, round->missing);
}

template <class F>
auto Subscription::Locked(F&& f) {
    pyb::gil_scoped_release nogil;
    std::lock_guard<std::mutex> g(lock_);
    return f();
}

pyb::dict Subscription::MetaDict() {
    // The run's first round brings them: waited for as long as for the stream.
    const bool known = Translated([&] {
        return WaitSliced(
            [&](int ms) {
                std::lock_guard<std::mutex> g(lock_);
                if (metaSerial_.load() == 0 && reader_ && !ended_.load()) Feed(ms);
                return metaSerial_.load() > 0 || !reader_;
            },
            timeout_);
    });
    if (!known || metaSerial_.load() == 0)
        Throw(Error::kNatsTimeout,
              "no run on " + subject_ + " after " + std::to_string(static_cast<int>(timeout_)) +
                  " s" + Locked([&] {
                      return runs_.Refused() ? " (messages refused: " + runs_.FirstRefusal() + ")"
                                             : std::string();
                  }));
    const publish::Meta m = Locked([&] { return meta_; });
    return pyb::dict("korvat"_a = m.korvat, "board"_a = m.board, "simulated"_a = m.simulated,
                     "start_time_text"_a = m.startTime, "start_time_ns"_a = m.startTimeNs,
                     "rate"_a = m.sampleRate, "rate_code"_a = m.rateCode, "range"_a = m.rangeCode,
                     "range_volts"_a = pyb::make_tuple(m.rangeLow, m.rangeHigh),
                     "channels"_a = m.channels);
}

pyb::dict Subscription::Counts() {
    struct {
        std::vector<std::uint64_t> frames, lost;
        std::vector<acquire::Epoch> epochs;
        std::uint64_t late = 0, unreadable = 0, reconnects = 0, ackFailures = 0;
        std::uint64_t refused = 0, otherRuns = 0, strangerEnds = 0, unconfirmed = 0;
        bool withoutEnd = false;
    } c;
    Locked([&] {
        if (!runs_.HasRun()) return;
        for (unsigned ch : meta_.channels) {
            c.frames.push_back(frames_[ch - 1]);
            c.lost.push_back(lost_[ch - 1]);
        }
        c.epochs = runs_.Order().Epochs();
        c.late = runs_.Late();
        c.unreadable = runs_.Unreadable();
        c.refused = runs_.Refused();
        c.otherRuns = runs_.OtherRunRounds();
        c.strangerEnds = runs_.StrangerEnds();
        c.unconfirmed = runs_.Unconfirmed();
        c.withoutEnd = runs_.EndedWithoutEnd();
        c.reconnects = reconnects_;
        c.ackFailures = ackFailures_;
    });
    pyb::list epochs;
    for (const acquire::Epoch& e : c.epochs)
        epochs.append(pyb::dict("first_block"_a = e.firstRound, "count_before"_a = e.countBefore,
                                "count_after"_a = e.countAfter, "receive_time_ns"_a = e.hostTimeNs,
                                "cause"_a = "unknown"));
    const auto n = static_cast<pyb::ssize_t>(c.frames.size());
    return pyb::dict("frames"_a = pyb::array_t<std::uint64_t>(n, c.frames.data()),
                     "lost"_a = pyb::array_t<std::uint64_t>(n, c.lost.data()), "epochs"_a = epochs,
                     "late"_a = c.late, "unreadable"_a = c.unreadable,
                     "reconnects"_a = c.reconnects, "ack_failures"_a = c.ackFailures,
                     "refused"_a = c.refused, "other_run_rounds"_a = c.otherRuns,
                     "stranger_ends"_a = c.strangerEnds, "unconfirmed"_a = c.unconfirmed,
                     "ended_without_end"_a = c.withoutEnd);
}

void BindSubscription(pyb::module_& m) {
    m.attr("HAVE_NATS") = true;
    pyb::class_<Subscription>(m, "Subscription")
        .def(pyb::init<const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&, const std::string&, bool, double>(),
             "url"_a, "subject"_a, "stream"_a, "durable"_a, "creds"_a, "ca"_a, "from_start"_a,
             "timeout"_a)
        .def("next", &Subscription::Next, "timeout"_a = -1.0)
        .def("close", &Subscription::Close)
        .def_property_readonly("ended", &Subscription::Ended)
        .def_property_readonly("rounds_out", &Subscription::RoundsOut)
        .def_property_readonly("meta_serial", &Subscription::MetaSerial)
        .def_property_readonly("meta", &Subscription::MetaDict)
        .def("counts", &Subscription::Counts)
        .def_property_readonly("shown", &Subscription::Shown)
        .def_property_readonly("stream", &Subscription::Stream)
        .def_property_readonly("subject", &Subscription::Subject)
        .def_property_readonly("resumed", &Subscription::Resumed);
}

}  // namespace korvat::py
