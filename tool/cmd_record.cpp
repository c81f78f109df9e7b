// korvat record: writes what a publishing `korvat acquire` put on a NATS
// JetStream stream into the same CSV or HDF5 file it wrote itself: rounds in
// order, missing ones as lost. With --durable and --split a recorder killed
// and started again resumes after the last segment renamed into place, as
// its own record says: a segment's messages are acknowledged only then.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "files/writer.h"
#include "protocol/board.h"
#include "publish/round_message.h"
#include "publish/round_order.h"
#include "publish/stream_reader.h"
#include "publish/stream_runs.h"
#include "tool/args.h"
#include "tool/checks.h"
#include "tool/commands.h"
#include "tool/durable_record.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/nats_args.h"
#include "tool/record_spool.h"
#include "tool/recording_output.h"
#include "tool/report.h"
#include "tool/stream_source.h"
#include "tool/trigger_capture.h"
#include "tool/trigger_options.h"
#include "tool/trigger_report.h"
#include "tool/writer_gate.h"

namespace korvat::tool {

using files::Format;
using files::FormatName;
using files::Hdf5Available;
using files::PipeClosed;
using files::RecordingInfo;

namespace {

// Rounds per second at the fastest rate code.
constexpr double kTopRoundsPerSecond =
    static_cast<double>(board::kNominalSampleRates.back()) / board::kSamplesPerBlock;
constexpr double kMaxHostBuffer = 600;  // seconds, as korvat acquire's

struct RecordArgs {
    StreamSourceArgs source;
    std::string durable, out, format;
    double seconds = 0;
    std::uint64_t frames = 0;
    bool continuous = false;
    bool fromStart = false;
    double timeout = 30;
    double split = 0;
    bool quiet = false;
    bool noCsvMeta = false;
    double hostBuffer = 10;  // seconds of rounds held while the writer falls behind
    TriggerArgs trigger;
};

// A round the spool had no room for: its blocks that came count as the
// host's loss (overflow), the others as lost on the way, as in a recording
// from a board.
void CountDropped(const publish::RoundView* v, const std::vector<unsigned>& channels,
                  acquire::Stats* stats) {
    for (unsigned c : channels) {
        const std::uint32_t bit = 1u << (c - 1);
        const bool came =
            v && (v->header.channelMask & bit) != 0 && (v->header.lostMask & bit) == 0;
        acquire::ChannelStats& cs = stats->channel[c - 1];
        ++cs.lost;
        ++stats->lost;
        if (came) {
            ++cs.overflow;
            ++stats->overflow;
        }
    }
    ++stats->rounds;
}

// One round's rows from its message (null: nothing came for it).
class RoundRows {
  public:
    // The buffers are sized once, for one block of every channel, and used again for each round.
    // The Rows returned by Make point into them, so they hold only until the next Make.
    explicit RoundRows(const std::vector<unsigned>& channels)
        : channels_(channels),
          values_(channels.size() * acquire::kSamplesPerBlock),
          times_(channels.size()) {}

    acquire::Rows Make(std::uint64_t round, const publish::RoundView* v, acquire::Stats* stats) {
        acquire::Rows r;
        r.round = round;
        r.columns = channels_.size();
        r.values = values_.data();
        r.receiveTimeNs = times_.data();
        float block[acquire::kSamplesPerBlock];
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t k = 0; k < channels_.size(); ++k) {
            acquire::ChannelStats& cs = stats->channel[channels_[k] - 1];
            const bool have = v && v->Volts(channels_[k], block);
            times_[k] = have ? v->ReceiveTimeNs(channels_[k]) : 0;
            if (!have) {
                r.missingMask |= 1u << k;
                ++r.missingBlocks;
                ++cs.lost;
                ++stats->lost;
            } else {
                ++cs.frames;
                ++stats->frames;
            }
            for (unsigned s = 0; s < acquire::kSamplesPerBlock; ++s) {
                const float x = have ? block[s] : nan;
                values_[s * r.columns + k] = x;
                if (have) {
                    if (cs.frames == 1 && s == 0) cs.min = cs.max = x;
                    cs.min = std::min<double>(cs.min, x);
                    cs.max = std::max<double>(cs.max, x);
                    sums_[channels_[k] - 1] += x;
                }
            }
            if (have)
                cs.mean = sums_[channels_[k] - 1] /
                          (static_cast<double>(cs.frames) * acquire::kSamplesPerBlock);
        }
        if (v) {
            r.epoch = v->header.epoch;
            r.pkgCnt = v->header.pkgCnt;
            r.timerMark = v->header.timerMark;
            r.haveCount = (v->header.flags & publish::kFlagHaveCount) != 0;
            r.fromChannel1 = (v->header.flags & publish::kFlagFromChannel1) != 0;
        }
        ++stats->rounds;
        return r;
    }

  private:
    std::vector<unsigned> channels_;
    std::vector<float> values_;
    std::vector<std::int64_t> times_;
    std::array<double, acquire::kChannels> sums_{};
};

int Record(const RecordArgs& a);

int RunRecord(const RecordArgs& a) {
    if (!a.durable.empty() && !(a.split > 0))
        throw UsageError(
            "--durable needs --split: a resumed recorder goes on after the last complete segment");
    if (a.out == "-" && a.split > 0)
        throw UsageError("--split writes files: name one (-o run.csv), not standard output");
    if (a.out == "-" && ChooseFormat(a.format, a.out) == Format::kHdf5)
        throw UsageError("HDF5 cannot go to standard output: name a file (-o rec.h5)");
    if (a.trigger.On()) {
        ParseTrigger(a.trigger.trigger);
        if (a.out == "-")
            throw UsageError("--trigger writes a file per event: name one (-o event.csv)");
    }
    try {
        return Record(a);
    } catch (const PipeClosed&) {
        // Whoever read standard output has all they wanted: the end, quietly.
        return kExitDone;
    }
}

RecordingInfo InfoOf(const publish::Meta& meta) {
    RecordingInfo info;
    info.channels = meta.channels;
    info.sampleRate = meta.sampleRate;
    info.rangeCode = meta.rangeCode;
    info.rateCode = meta.rateCode;
    info.rangeLow = meta.rangeLow;
    info.rangeHigh = meta.rangeHigh;
    info.startTime = meta.startTime;
    info.startTimeNs = meta.startTimeNs;
    info.board = meta.board;
    info.simulated = meta.simulated;
    info.runId = meta.runId;
    info.labels = meta.labels;
    info.notes = meta.notes;
    info.configuration = meta.configuration;
    return info;
}

using Clock = std::chrono::steady_clock;

// A trigger on the stream's rounds: every channel the stream carries is
// written; the trigger channel must be one of them.
CaptureSetup CaptureFor(const RecordArgs& a, const publish::Meta& meta, Format format) {
    const TriggerChoice choice = ParseTrigger(a.trigger.trigger);
    const auto at = std::find(meta.channels.begin(), meta.channels.end(), choice.channel);
    if (at == meta.channels.end())
        throw Failure("the stream does not carry channel " + std::to_string(choice.channel) +
                      ", the --trigger channel");
    CaptureSetup s;
    s.triggerColumn = static_cast<std::size_t>(at - meta.channels.begin());
    for (std::size_t k = 0; k < meta.channels.size(); ++k) s.written.push_back(k);
    const std::uint64_t post = a.frames > 0
                                   ? a.frames * acquire::kSamplesPerBlock
                                   : SamplesIn(a.seconds > 0 ? a.seconds : 3.0, meta.sampleRate);
    if (post == 0) throw UsageError("--seconds must hold at least one sample at the rate");
    s.spec =
        TriggerSpecFor(a.trigger, choice, meta.sampleRate, post, meta.rangeLow, meta.rangeHigh);
    s.files.target = a.out;
    s.files.format = format;
    s.files.csvMeta = !a.noCsvMeta;
    s.preSeconds = a.trigger.pre;
    s.repeat = a.trigger.repeat;
    s.numbered = a.trigger.repeatGiven || a.trigger.repeat != 1;
    s.timeoutSamples = a.trigger.timeout > 0 ? std::max<std::uint64_t>(
                                                   1, SamplesIn(a.trigger.timeout, meta.sampleRate))
                                             : 0;
    return s;
}

// A recording from the stream, run after run: the reader, the runs it
// sorts the messages into, and for a durable recorder its own record.
class StreamRecorder {
  public:
    explicit StreamRecorder(const RecordArgs& a);
    // Waits for the first run; then records it (and with --split the runs
    // that take over from it). The exit code.
    int Run();

  private:
    struct RunState;
    void OpenDurable(publish::ReaderOptions& ro);
    std::size_t Pump(int timeoutMs);
    // The first round of a run brings its metadata; false if Ctrl-C came
    // first. Bounded: a run that does not come in the time-out fails.
    bool WaitRun(bool bounded);
    // A resumed recorder skips the rounds of the segments its record holds.
    // Only of the run its record is of: a later run's rounds count from 0
    // as well. The record's segment length, since rounds come before the
    // output is made (and a recorder with another --split is refused).
    bool SameRun() const {
        return record_ && runs_.HasRun() &&
               (record_->runId.empty() || record_->runId == runs_.RunMeta().runId);
    }
    bool Done(std::uint64_t round) const {
        return run_ == 1 && SameRun() && round / record_->roundsPerSegment + 1 <= record_->segment;
    }
    // The run's output, and for a durable recorder the record of it.
    OutputOptions OpenOutput(const publish::Meta& meta, const RecordingInfo& info);
    // Records the run under way; true if another run follows into a series
    // of its own.
    bool RecordRun();
    void WriteNext(RunState& s);
    // Noted before the acknowledgement: a recorder stopped between the two
    // skips what came again.
    void Note(const RunState& s, std::uint64_t seq);
    void Acknowledge(const RunState& s, std::uint64_t openSeq);
    void FinishRun(RunState& s);
    void SayRun(RunState& s, const RecordingInfo& info,
                const std::vector<std::string>& files) const;
    // What the stream held that is not in the files, once each.
    void SayLeftOut() const;

    const RecordArgs& a_;
    const Format format_;
    const bool durable_;
    const std::atomic<bool>& interrupted_ = InterruptFlag();
    std::optional<DurableRecord> record_;
    DurableRecord mine_;
    std::optional<publish::StreamReader> reader_;
    publish::StreamRuns runs_;
    std::vector<publish::StreamMessage> batch_;
    std::uint64_t run_ = 1;     // of this recorder: the series it writes
    std::uint64_t series_ = 1;  // a durable recorder's: RunTarget(a.out, series)
    std::uint64_t perSegment_ = 1;
    // Standard output may be the recording itself.
    std::FILE* const out_;
    bool cancelled_ = false, ackFailed_ = false, saidBehind_ = false;
    std::uint64_t hostLost_ = 0;  // blocks of the files' channels the spool dropped
    std::optional<RecordingOutput> output_;
    // With --trigger, instead of output_: fed on the spool's thread, which
    // says when the events asked for are captured.
    std::unique_ptr<TriggerCapture> capture_;
    std::atomic<bool> captured_{false};
};

// What one run's recording keeps while it goes.
struct StreamRecorder::RunState {
    RunState(const publish::Meta& m, publish::RoundOrder& o, const std::atomic<bool>& c)
        : meta(m),
          roundsPerSecond(m.sampleRate / acquire::kSamplesPerBlock),
          order(o),
          captured(c),
          make(m.channels) {}
    const publish::Meta meta;
    const double roundsPerSecond;
    publish::RoundOrder& order;
    const std::atomic<bool>& captured;  // the events asked for are captured
    std::uint64_t limit = 0;            // rounds; 0: to the run's end or Ctrl-C
    OutputOptions oo;
    RoundRows make;
    acquire::Stats stats;
    std::optional<std::uint64_t> lastWritten;
    // Between the stream and the file, a bounded spool and a writer of its
    // own; a durable recorder's stream is its spool (it acknowledges only
    // what is written), so it writes as it reads.
    std::optional<RecordSpool> spool;
    std::size_t epochsNoted = 0;
    const RecordingOutput::EpochSource epochs = [this] { return order.Epochs(); };
    bool LimitReached() const {
        return limit > 0 && order.Next() && *order.Next() - *order.First() >= limit;
    }
    bool Reached() const { return order.Ended() || captured.load() || LimitReached(); }
    std::uint64_t AckSeq(std::uint64_t openSeq) const {
        return std::min(order.FirstHeldSeq(), openSeq) - 1;
    }
};

StreamRecorder::StreamRecorder(const RecordArgs& a)
    : a_(a),
      format_(ChooseFormat(a.format, a.out)),
      durable_(!a.durable.empty()),
      out_(a.out == "-" ? stderr : stdout) {
    if (format_ == Format::kHdf5 && !Hdf5Available())
        throw Failure("this korvat was built without HDF5: write CSV instead (--format csv)");
    publish::ReaderOptions ro = ReaderFrom(a.source, a.timeout);
    ro.durable = a.durable;
    ro.fromStart = a.fromStart;
    if (durable_) OpenDurable(ro);
    if (a.split > 0) {
        // A whole segment waits for its acknowledgement, at the top rate.
        ro.maxAckPending = static_cast<std::int64_t>(2 * a.split * kTopRoundsPerSecond) + 256;
        ro.ackWaitSeconds = 2 * a.split + 60;
    }
    OpenReader(ro, &reader_);
}

// A durable recorder resumes from its own record only, and over no
// segments it did not write.
void StreamRecorder::OpenDurable(publish::ReaderOptions& ro) {
    record_ = ReadDurableRecord(a_.out);
    mine_.durable = a_.durable;
    mine_.stream = ro.stream.empty() ? publish::DefaultStream(ro.subject) : ro.stream;
    mine_.subject = ro.subject;
    mine_.roundsPerSegment = record_ ? record_->roundsPerSegment : 0;
    CheckDurableTarget(a_.out, record_, mine_);
    ro.ownRecord = true;
    ro.resumeAfter = record_ ? record_->seq : 0;
    ro.resumeCreated = record_ ? record_->streamCreated : 0;
}

std::size_t StreamRecorder::Pump(int timeoutMs) {
    batch_.clear();
    const std::size_t n = Guarded([&] { return reader_->Fetch(&batch_, 64, timeoutMs); });
    const auto done = [this](std::uint64_t round) { return Done(round); };
    for (publish::StreamMessage& m : batch_) runs_.Add(m.seq, std::move(m.data), done);
    return n;
}

bool StreamRecorder::WaitRun(bool bounded) {
    const auto until =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(a_.timeout * 1000));
    while (!runs_.HasRun() && !interrupted_.load()) {
        if (bounded && Clock::now() >= until) {
            std::string why = "no run on " + a_.source.subject + " in stream " + reader_->Stream() +
                              " after " + std::to_string(static_cast<int>(a_.timeout)) + " s";
            if (runs_.Refused() > 0) why += " (messages refused: " + runs_.FirstRefusal() + ")";
            throw Failure(why);
        }
        Pump(200);
    }
    return runs_.HasRun();
}

OutputOptions StreamRecorder::OpenOutput(const publish::Meta& meta, const RecordingInfo& info) {
    OutputOptions oo;
    if (durable_ && run_ == 1 && record_)
        series_ = SameRun() ? record_->series : record_->series + 1;
    oo.target = RunTarget(a_.out, durable_ ? series_ : run_);
    oo.format = format_;
    oo.csvMeta = !a_.noCsvMeta;
    oo.splitSeconds = a_.split;
    if (a_.trigger.On())
        capture_ = std::make_unique<TriggerCapture>(CaptureFor(a_, meta, format_), info);
    else
        output_.emplace(oo, info);
    perSegment_ = output_ ? output_->RoundsPerSegment() : 1;
    if (!durable_ || run_ != 1) return oo;
    if (record_ && record_->roundsPerSegment != perSegment_) {
        mine_.roundsPerSegment = perSegment_;
        CheckDurableTarget(a_.out, record_, mine_);
    }
    mine_.roundsPerSegment = perSegment_;
    if (SameRun()) {
        mine_ = *record_;
    } else if (record_) {
        // A run after the recorded one: a series of its own, over no files
        // this recorder did not write.
        CheckNewSeries(a_.out, series_, a_.durable);
        mine_.firstSegment = mine_.segment = mine_.lastRound = mine_.seq = 0;
    }
    mine_.series = series_;
    mine_.runId = meta.runId;
    return oo;
}

void StreamRecorder::Note(const RunState& s, std::uint64_t seq) {
    if (!s.lastWritten) return;
    const std::uint64_t segment = *s.lastWritten / perSegment_ + 1;
    if (mine_.firstSegment == 0) mine_.firstSegment = segment;
    mine_.segment = segment;
    mine_.lastRound = *s.lastWritten;
    mine_.seq = seq;
    mine_.streamCreated = reader_->StreamCreated();
    WriteDurableRecord(a_.out, mine_);
}

void StreamRecorder::Acknowledge(const RunState& s, std::uint64_t openSeq) {
    Note(s, s.AckSeq(openSeq));
    ackFailed_ = !reader_->AckThrough(s.AckSeq(openSeq)) || ackFailed_;
}

void StreamRecorder::WriteNext(RunState& s) {
    const publish::RoundOrder::Round round = s.order.Take();
    if (Done(round.index)) return;
    if (s.spool) {
        if (s.spool->Room()) {
            if (s.order.Epochs().size() != s.epochsNoted) {
                s.spool->NoteEpochs(s.order.Epochs());
                s.epochsNoted = s.order.Epochs().size();
            }
            s.spool->Put(s.make.Make(round.index, round.view, &s.stats));
            return;
        }
        s.spool->Drop(round.index);
        CountDropped(round.view, s.meta.channels, &s.stats);
        if (!saidBehind_) {
            saidBehind_ = true;
            std::fprintf(stderr,
                         "korvat: warning: the host cannot keep up: rounds from the stream are "
                         "being dropped here (counted, and lost in the file)\n");
        }
        return;
    }
    const std::size_t before = output_->Written().size();
    output_->Write(s.make.Make(round.index, round.view, &s.stats), s.epochs);
    // A segment was renamed into place: what it holds need not come again.
    if (output_->Written().size() > before && durable_) Acknowledge(s, round.seq);
    if (mine_.firstSegment == 0 && durable_) mine_.firstSegment = round.index / perSegment_ + 1;
    s.lastWritten = round.index;
}

void StreamRecorder::FinishRun(RunState& s) {
    if (cancelled_ && durable_) {
        // The segment under way is not acknowledged: the next run writes it.
        output_.reset();
        return;
    }
    while (s.order.Holding() && !s.Reached() && !interrupted_.load()) WriteNext(s);
    if (s.spool) s.spool->Finish();
    // A resumed recorder that got nothing new leaves its segments be.
    if (capture_) {
        capture_->Finish();
    } else if (durable_ && !s.lastWritten) {
        output_.reset();
    } else {
        output_->Finish(s.order.Epochs());
    }
    if (durable_) Acknowledge(s, s.order.FirstHeldSeq());
}

void StreamRecorder::SayRun(RunState& s, const RecordingInfo& info,
                            const std::vector<std::string>& files) const {
    if (a_.quiet) return;
    if (cancelled_)
        std::fprintf(out_, "interrupted: %s\n",
                     a_.durable.empty() ? "the file holds what arrived"
                                        : "the segment under way is left for the next run");
    std::fprintf(
        out_, "recorded from %s, stream %s: %s, range %u (%g to %g V), started %s, run %s\n",
        reader_->Shown().c_str(), reader_->Stream().c_str(), info.board.c_str(), info.rangeCode,
        info.rangeLow, info.rangeHigh, info.startTime.c_str(), info.runId.c_str());
    s.stats.elapsed = static_cast<double>(s.stats.rounds) / s.roundsPerSecond;
    s.stats.expectedByRate = static_cast<double>(s.stats.rounds);
    PrintSummary(out_, s.stats, info.channels, info.sampleRate, info.labels);
    if (capture_) PrintCaptures(out_, *capture_, info, format_);
    for (const std::string& f : files)
        std::fprintf(out_, "wrote %s: %s\n", f.c_str(), FormatName(format_));
}

bool StreamRecorder::RecordRun() {
    RunState s(runs_.RunMeta(), runs_.Order(), captured_);
    if (a_.trigger.On())
        s.limit = 0;  // to the events asked for
    else if (a_.frames > 0)
        s.limit = a_.frames;
    else if (a_.seconds > 0)
        s.limit = static_cast<std::uint64_t>(std::ceil(a_.seconds * s.roundsPerSecond));
    const RecordingInfo info = InfoOf(s.meta);
    s.oo = OpenOutput(s.meta, info);
    if (!durable_)
        s.spool.emplace(
            static_cast<std::size_t>(std::ceil(a_.hostBuffer * s.roundsPerSecond)),
            s.meta.channels.size(),
            [&](const acquire::Rows& r) {
                const RecordingOutput::EpochSource epochs = [&] { return s.spool->Epochs(); };
                if (!capture_) return output_->Write(r, epochs);
                capture_->Add(r, epochs);
                if (capture_->Done()) captured_ = true;
            },
            InstalledWriterGate());
    // Every loop that writes sees Ctrl-C.
    auto going = [&] { return !s.Reached() && !interrupted_.load(); };
    int idle = 0;
    for (;;) {
        while (going() && s.order.Due()) WriteNext(s);
        // Another run took over: this one ends after its last round that came.
        if (runs_.EndedWithoutEnd())
            while (going() && s.order.Holding()) WriteNext(s);
        if (!going() || runs_.RunOver()) break;
        if (Pump(500) == 0) {
            // A round that never comes holds up the rest only so long.
            if (s.order.Holding() && ++idle >= 4) {
                while (going() && s.order.Gap()) WriteNext(s);
                idle = 0;
            }
            continue;
        }
        idle = 0;
    }
    cancelled_ = interrupted_.load() && !s.Reached();
    const bool withoutEnd = runs_.EndedWithoutEnd();
    FinishRun(s);
    for (unsigned c : info.channels) hostLost_ += s.stats.channel[c - 1].overflow;
    const std::vector<std::string> files =
        output_ ? output_->Written() : std::vector<std::string>{};
    SayRun(s, info, files);
    if (withoutEnd)
        std::fprintf(stderr,
                     "korvat: warning: run %s ended without its end message (another run took "
                     "over the subject): %s ends after the last round received from it\n",
                     info.runId.c_str(),
                     files.empty() ? s.oo.target.c_str() : files.back().c_str());
    // With --split, the run that took over from one that ended without its
    // end message goes on in a series of its own. An end message ends the
    // recording; a durable recorder's record is of one run.
    return a_.split > 0 && !durable_ && withoutEnd && !cancelled_ && !interrupted_.load() &&
           runs_.RunOver() && runs_.NextWaiting() && !s.LimitReached();
}

void StreamRecorder::SayLeftOut() const {
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    if (!a_.quiet) {
        const std::uint64_t late = runs_.Late(), bad = runs_.Unreadable(),
                            skipped = runs_.Skipped();
        if (late + bad + skipped > 0)
            std::fprintf(
                out_, "%llu late rounds, %llu unreadable messages, %llu rounds already written\n",
                u(late), u(bad), u(skipped));
    }
    if (runs_.Refused() > 0)
        std::fprintf(stderr,
                     "korvat: warning: %llu messages refused as out of bounds (first: %s)\n",
                     u(runs_.Refused()), runs_.FirstRefusal().c_str());
    if (runs_.StrangerEnds() > 0)
        std::fprintf(stderr,
                     "korvat: warning: %llu end messages that belong to no run recorded were "
                     "ignored\n",
                     u(runs_.StrangerEnds()));
    if (runs_.Unconfirmed() > 0)
        std::fprintf(stderr,
                     "korvat: warning: %llu rounds far ahead of their run's pace were never "
                     "confirmed and not written\n",
                     u(runs_.Unconfirmed()));
    if (!runs_.Interleaved().empty() || runs_.OtherRunRounds() > 0) {
        std::string ids;
        for (const std::string& id : runs_.Interleaved()) ids += (ids.empty() ? "" : ", ") + id;
        if (!ids.empty()) ids = " (another publisher interleaved on the subject: run " + ids + ")";
        std::fprintf(stderr,
                     "korvat: warning: %llu rounds of other runs on %s were not written%s\n",
                     u(runs_.OtherRunRounds()), a_.source.subject.c_str(), ids.c_str());
    }
    if (ackFailed_)
        std::fprintf(stderr,
                     "korvat: warning: the server did not confirm an acknowledgement; a "
                     "resumed recorder skips what is already written\n");
}

int StreamRecorder::Run() {
    if (!WaitRun(true))
        throw Failure("interrupted while waiting for a run on " + a_.source.subject);
    while (RecordRun()) {
        runs_.NextRun();
        output_.reset();
        if (!WaitRun(false)) break;
        ++run_;
    }
    SayLeftOut();
    // Only what is missing from the files because this machine fell behind.
    if (hostLost_ > 0) {
        std::fprintf(
            stderr, "korvat: error: recorded, but the host could not keep up: %llu %s lost\n",
            static_cast<unsigned long long>(hostLost_), hostLost_ == 1 ? "block" : "blocks");
        return kExitHostOverrun;
    }
    if (capture_ && capture_->Files() == 0) return NoTrigger(*capture_, a_.trigger.timeout);
    return kExitDone;
}

int Record(const RecordArgs& a) {
    StreamRecorder recorder(a);
    return recorder.Run();
}

}  // namespace

Command AddRecord(CLI::App& parent) {
    auto a = std::make_shared<RecordArgs>();
    CLI::App* app = parent.add_subcommand(
        "record", "Record from a NATS JetStream stream to a CSV or HDF5 file");
    AddStreamSourceOptions(app, &a->source)->required();
    app->add_option("-o,--out", a->out, "Output file (.csv, or .h5/.hdf5 for HDF5)")
        ->type_name("FILE")
        ->required();
    app->add_option("--format", a->format, "csv or hdf5 (default: from the file name)")
        ->check(CLI::IsMember({"csv", "hdf5"}));
    auto* secs = app->add_option("-s,--seconds", a->seconds, "Seconds to record")
                     ->check(Seconds("--seconds", kMaxSeconds));
    auto* frames = app->add_option("-n,--frames", a->frames, "Frames per channel to record")
                       ->check(Count("--frames", "frames", kMaxFrames))
                       ->excludes(secs);
    app->add_flag("--continuous", a->continuous, "Until the run ends or Ctrl-C (the default)")
        ->excludes(secs)
        ->excludes(frames);
    app->add_option("--durable", a->durable,
                    "Consumer name: a recorder started again resumes (needs --split)");
    app->add_option("--split", a->split, "Seconds per numbered segment (run.0001.csv, ...)")
        ->check(Seconds("--split", kMaxSeconds));
    app->add_flag("--from-start", a->fromStart, "Begin with what the stream still holds");
    app->add_option("--timeout", a->timeout, "Seconds to wait for the stream to appear")
        ->check(Seconds("--timeout", 86400))
        ->capture_default_str();
    app->add_flag("--no-csv-meta", a->noCsvMeta,
                  "No '#' lines with the recording's facts in a CSV");
    app->add_option("--host-buffer", a->hostBuffer,
                    "Seconds of rounds held in memory while the writer falls behind; beyond it, "
                    "rounds are lost and the exit code is 5")
        ->capture_default_str()
        ->check(Seconds("--host-buffer", kMaxHostBuffer, 0.01));
    app->add_flag("-q,--quiet", a->quiet, "Print nothing but errors");
    AddTriggerOptions(*app, a->trigger)
        ->excludes(app->get_option("--continuous"))
        ->excludes(app->get_option("--split"))
        ->excludes(app->get_option("--durable"));
    return {app, [a] { return RunRecord(*a); }};
}

}  // namespace korvat::tool
