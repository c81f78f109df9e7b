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

int Record(const RecordArgs& a) {
    const Format format = ChooseFormat(a.format, a.out);
    if (format == Format::kHdf5 && !Hdf5Available())
        throw Failure("this korvat was built without HDF5: write CSV instead (--format csv)");
    publish::ReaderOptions ro = ReaderFrom(a.source, a.timeout);
    ro.durable = a.durable;
    ro.fromStart = a.fromStart;
    // A durable recorder resumes from its own record only, and over no
    // segments it did not write.
    const bool durable = !a.durable.empty();
    std::optional<DurableRecord> record;
    DurableRecord mine;
    if (durable) {
        record = ReadDurableRecord(a.out);
        mine.durable = a.durable;
        mine.stream = ro.stream.empty() ? publish::DefaultStream(ro.subject) : ro.stream;
        mine.subject = ro.subject;
        mine.roundsPerSegment = record ? record->roundsPerSegment : 0;
        CheckDurableTarget(a.out, record, mine);
        ro.ownRecord = true;
        ro.resumeAfter = record ? record->seq : 0;
        ro.resumeCreated = record ? record->streamCreated : 0;
    }
    if (a.split > 0) {
        // A whole segment waits for its acknowledgement, at the top rate.
        ro.maxAckPending = static_cast<std::int64_t>(2 * a.split * kTopRoundsPerSecond) + 256;
        ro.ackWaitSeconds = 2 * a.split + 60;
    }
    const std::atomic<bool>& interrupted = InterruptFlag();
    std::optional<publish::StreamReader> reader;
    OpenReader(ro, &reader);

    publish::StreamRuns runs;
    std::uint64_t run = 1;  // of this recorder: the series it writes
    std::uint64_t perSegment = 1;
    // A resumed recorder skips the rounds of the segments its record holds.
    // Only of the run its record is of: a later run's rounds count from 0
    // as well. The record's segment length, since rounds come before the
    // output is made (and a recorder with another --split is refused).
    auto sameRun = [&] {
        return record && runs.HasRun() &&
               (record->runId.empty() || record->runId == runs.RunMeta().runId);
    };
    auto done = [&](std::uint64_t round) {
        return run == 1 && sameRun() && round / record->roundsPerSegment + 1 <= record->segment;
    };
    std::uint64_t series = 1;  // a durable recorder's: RunTarget(a.out, series)
    std::vector<publish::StreamMessage> batch;
    auto pump = [&](int timeoutMs) {
        batch.clear();
        const std::size_t n = Guarded([&] { return reader->Fetch(&batch, 64, timeoutMs); });
        for (publish::StreamMessage& m : batch) runs.Add(m.seq, std::move(m.data), done);
        return n;
    };
    // The first round of a run brings its metadata.
    auto waitRun = [&](bool bounded) {
        const auto until =
            Clock::now() + std::chrono::milliseconds(static_cast<long>(a.timeout * 1000));
        while (!runs.HasRun() && !interrupted.load()) {
            if (bounded && Clock::now() >= until) {
                std::string why = "no run on " + a.source.subject + " in stream " +
                                  reader->Stream() + " after " +
                                  std::to_string(static_cast<int>(a.timeout)) + " s";
                if (runs.Refused() > 0) why += " (messages refused: " + runs.FirstRefusal() + ")";
                throw Failure(why);
            }
            pump(200);
        }
        return runs.HasRun();
    };
    if (!waitRun(true)) throw Failure("interrupted while waiting for a run on " + a.source.subject);

    // Standard output may be the recording itself.
    std::FILE* out = a.out == "-" ? stderr : stdout;
    bool cancelled = false, ackFailed = false;
    std::uint64_t hostLost = 0;  // blocks of the files' channels the spool dropped
    bool saidBehind = false;
    std::optional<RecordingOutput> output;
    // With --trigger, instead of output: fed on the spool's thread, which
    // says when the events asked for are captured.
    std::unique_ptr<TriggerCapture> capture;
    std::atomic<bool> captured{false};
    for (;;) {
        const publish::Meta meta = runs.RunMeta();
        const double roundsPerSecond = meta.sampleRate / acquire::kSamplesPerBlock;
        std::uint64_t limit = 0;  // rounds; 0: to the run's end or Ctrl-C
        if (a.trigger.On())
            limit = 0;  // to the events asked for
        else if (a.frames > 0)
            limit = a.frames;
        else if (a.seconds > 0)
            limit = static_cast<std::uint64_t>(std::ceil(a.seconds * roundsPerSecond));
        const RecordingInfo info = InfoOf(meta);
        OutputOptions oo;
        if (durable && run == 1 && record) series = sameRun() ? record->series : record->series + 1;
        oo.target = RunTarget(a.out, durable ? series : run);
        oo.format = format;
        oo.csvMeta = !a.noCsvMeta;
        oo.splitSeconds = a.split;
        if (a.trigger.On())
            capture = std::make_unique<TriggerCapture>(CaptureFor(a, meta, format), info);
        else
            output.emplace(oo, info);
        perSegment = output ? output->RoundsPerSegment() : 1;
        if (durable && run == 1) {
            if (record && record->roundsPerSegment != perSegment) {
                mine.roundsPerSegment = perSegment;
                CheckDurableTarget(a.out, record, mine);
            }
            mine.roundsPerSegment = perSegment;
            if (sameRun()) {
                mine = *record;
            } else if (record) {
                // A run after the recorded one: a series of its own, over
                // no files this recorder did not write.
                CheckNewSeries(a.out, series, a.durable);
                mine.firstSegment = mine.segment = mine.lastRound = mine.seq = 0;
            }
            mine.series = series;
            mine.runId = meta.runId;
        }
        std::optional<std::uint64_t> lastWritten;
        // Noted before the acknowledgement: a recorder stopped between the
        // two skips what came again.
        auto note = [&](std::uint64_t seq) {
            if (!lastWritten) return;
            const std::uint64_t segment = *lastWritten / perSegment + 1;
            if (mine.firstSegment == 0) mine.firstSegment = segment;
            mine.segment = segment;
            mine.lastRound = *lastWritten;
            mine.seq = seq;
            mine.streamCreated = reader->StreamCreated();
            WriteDurableRecord(a.out, mine);
        };
        RoundRows make(meta.channels);
        acquire::Stats stats;
        publish::RoundOrder& order = runs.Order();
        const RecordingOutput::EpochSource epochSource = [&] { return order.Epochs(); };
        int idle = 0;
        // Between the stream and the file, a bounded spool and a writer of
        // its own; a durable recorder's stream is its spool (it acknowledges
        // only what is written), so it writes as it reads.
        std::optional<RecordSpool> spool;
        std::size_t epochsNoted = 0;
        if (!durable)
            spool.emplace(
                static_cast<std::size_t>(std::ceil(a.hostBuffer * roundsPerSecond)),
                meta.channels.size(),
                [&](const acquire::Rows& r) {
                    const RecordingOutput::EpochSource epochs = [&] { return spool->Epochs(); };
                    if (!capture) return output->Write(r, epochs);
                    capture->Add(r, epochs);
                    if (capture->Done()) captured = true;
                },
                InstalledWriterGate());

        auto ackSeq = [&](std::uint64_t openSeq) {
            return std::min(order.FirstHeldSeq(), openSeq) - 1;
        };
        auto writeNext = [&] {
            const publish::RoundOrder::Round round = order.Take();
            if (done(round.index)) return;
            if (spool) {
                if (spool->Room()) {
                    if (order.Epochs().size() != epochsNoted) {
                        spool->NoteEpochs(order.Epochs());
                        epochsNoted = order.Epochs().size();
                    }
                    spool->Put(make.Make(round.index, round.view, &stats));
                    return;
                }
                spool->Drop(round.index);
                CountDropped(round.view, meta.channels, &stats);
                if (!saidBehind) {
                    saidBehind = true;
                    std::fprintf(stderr,
                                 "korvat: warning: the host cannot keep up: rounds from the "
                                 "stream are being dropped here (counted, and lost in the "
                                 "file)\n");
                }
                return;
            }
            const std::size_t before = output->Written().size();
            output->Write(make.Make(round.index, round.view, &stats), epochSource);
            // A segment was renamed into place: what it holds need not come again.
            if (output->Written().size() > before && durable) {
                note(ackSeq(round.seq));
                ackFailed = !reader->AckThrough(ackSeq(round.seq)) || ackFailed;
            }
            if (mine.firstSegment == 0 && durable) mine.firstSegment = round.index / perSegment + 1;
            lastWritten = round.index;
        };
        auto reached = [&] {
            if (order.Ended() || captured.load()) return true;
            return limit > 0 && order.Next() && *order.Next() - *order.First() >= limit;
        };
        // Every loop that writes sees Ctrl-C.
        auto going = [&] { return !reached() && !interrupted.load(); };
        for (;;) {
            while (going() && order.Due()) writeNext();
            // Another run took over: this one ends after its last round that came.
            if (runs.EndedWithoutEnd())
                while (going() && order.Holding()) writeNext();
            if (!going() || runs.RunOver()) break;
            if (pump(500) == 0) {
                // A round that never comes holds up the rest only so long.
                if (order.Holding() && ++idle >= 4) {
                    while (going() && order.Gap()) writeNext();
                    idle = 0;
                }
                continue;
            }
            idle = 0;
        }
        cancelled = interrupted.load() && !reached();
        const bool withoutEnd = runs.EndedWithoutEnd();
        if (cancelled && durable) {
            // The segment under way is not acknowledged: the next run writes it.
            output.reset();
        } else {
            while (order.Holding() && !reached() && !interrupted.load()) writeNext();
            if (spool) spool->Finish();
            // A resumed recorder that got nothing new leaves its segments be.
            if (capture) {
                capture->Finish();
            } else if (durable && !lastWritten) {
                output.reset();
            } else {
                output->Finish(order.Epochs());
            }
            if (durable) {
                note(ackSeq(order.FirstHeldSeq()));
                ackFailed = !reader->AckThrough(ackSeq(order.FirstHeldSeq())) || ackFailed;
            }
        }
        for (unsigned c : info.channels) hostLost += stats.channel[c - 1].overflow;
        const std::vector<std::string> files =
            output ? output->Written() : std::vector<std::string>{};
        if (!a.quiet) {
            if (cancelled)
                std::fprintf(out, "interrupted: %s\n",
                             a.durable.empty() ? "the file holds what arrived"
                                               : "the segment under way is left for the next run");
            std::fprintf(
                out, "recorded from %s, stream %s: %s, range %u (%g to %g V), started %s, run %s\n",
                reader->Shown().c_str(), reader->Stream().c_str(), info.board.c_str(),
                info.rangeCode, info.rangeLow, info.rangeHigh, info.startTime.c_str(),
                info.runId.c_str());
            stats.elapsed = static_cast<double>(stats.rounds) / roundsPerSecond;
            stats.expectedByRate = static_cast<double>(stats.rounds);
            PrintSummary(out, stats, info.channels, info.sampleRate, info.labels);
            if (capture) PrintCaptures(out, *capture, info, format);
            for (const std::string& f : files)
                std::fprintf(out, "wrote %s: %s\n", f.c_str(), FormatName(format));
        }
        if (withoutEnd)
            std::fprintf(stderr,
                         "korvat: warning: run %s ended without its end message (another run "
                         "took over the subject): %s ends after the last round received from "
                         "it\n",
                         info.runId.c_str(),
                         files.empty() ? oo.target.c_str() : files.back().c_str());
        // With --split, the run that took over from one that ended without
        // its end message goes on in a series of its own. An end message
        // ends the recording; a durable recorder's record is of one run.
        const bool more = a.split > 0 && !durable && withoutEnd && !cancelled &&
                          !interrupted.load() && runs.RunOver() && runs.NextWaiting() &&
                          !(limit > 0 && order.Next() && *order.Next() - *order.First() >= limit);
        if (!more) break;
        runs.NextRun();
        output.reset();
        if (!waitRun(false)) break;
        ++run;
    }

    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    if (!a.quiet) {
        const std::uint64_t late = runs.Late(), bad = runs.Unreadable(), skipped = runs.Skipped();
        if (late + bad + skipped > 0)
            std::fprintf(
                out, "%llu late rounds, %llu unreadable messages, %llu rounds already written\n",
                u(late), u(bad), u(skipped));
    }
    // What the stream held that is not in the files, once each.
    if (runs.Refused() > 0)
        std::fprintf(stderr,
                     "korvat: warning: %llu messages refused as out of bounds (first: %s)\n",
                     u(runs.Refused()), runs.FirstRefusal().c_str());
    if (runs.StrangerEnds() > 0)
        std::fprintf(stderr,
                     "korvat: warning: %llu end messages that belong to no run recorded were "
                     "ignored\n",
                     u(runs.StrangerEnds()));
    if (runs.Unconfirmed() > 0)
        std::fprintf(stderr,
                     "korvat: warning: %llu rounds far ahead of their run's pace were never "
                     "confirmed and not written\n",
                     u(runs.Unconfirmed()));
    if (!runs.Interleaved().empty() || runs.OtherRunRounds() > 0) {
        std::string ids;
        for (const std::string& id : runs.Interleaved()) ids += (ids.empty() ? "" : ", ") + id;
        if (!ids.empty()) ids = " (another publisher interleaved on the subject: run " + ids + ")";
        std::fprintf(stderr,
                     "korvat: warning: %llu rounds of other runs on %s were not written%s\n",
                     u(runs.OtherRunRounds()), a.source.subject.c_str(), ids.c_str());
    }
    if (ackFailed)
        std::fprintf(stderr,
                     "korvat: warning: the server did not confirm an acknowledgement; a "
                     "resumed recorder skips what is already written\n");
    // Only what is missing from the files because this machine fell behind.
    if (hostLost > 0) {
        std::fprintf(stderr,
                     "korvat: error: recorded, but the host could not keep up: %llu %s lost\n",
                     u(hostLost), hostLost == 1 ? "block" : "blocks");
        return kExitHostOverrun;
    }
    if (capture && capture->Files() == 0) return NoTrigger(*capture, a.trigger.timeout);
    return kExitDone;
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
