// korvat record: writes what a publishing `korvat acquire` put on a NATS
// JetStream stream into the same CSV or HDF5 file it wrote itself: rounds in
// order, missing ones as lost. With --durable and --split a recorder killed
// and started again resumes after the last segment renamed into place, as
// its own record says: a segment's messages are acknowledged only then.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "protocol/board.h"
#include "publish/round_message.h"
#include "publish/round_order.h"
#include "publish/stream_reader.h"
#include "tool/args.h"
#include "tool/checks.h"
#include "tool/commands.h"
#include "tool/durable_record.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/nats_args.h"
#include "tool/recording_output.h"
#include "tool/report.h"
#include "tool/stream_source.h"
#include "tool/writer.h"

namespace korvat::tool {

namespace {

// Rounds per second at the fastest rate code.
constexpr double kTopRoundsPerSecond =
    static_cast<double>(board::kNominalSampleRates.back()) / board::kSamplesPerBlock;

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
};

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
            times_[k] = have ? v->header.receiveTimeNs : 0;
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
    try {
        return Record(a);
    } catch (const PipeClosed&) {
        // Whoever read standard output has all they wanted: the end, quietly.
        return kExitDone;
    }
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
    }
    if (a.split > 0) {
        // A whole segment waits for its acknowledgement, at the top rate.
        ro.maxAckPending = static_cast<std::int64_t>(2 * a.split * kTopRoundsPerSecond) + 256;
        ro.ackWaitSeconds = 2 * a.split + 60;
    }
    const std::atomic<bool>& interrupted = InterruptFlag();
    std::optional<publish::StreamReader> reader;
    const publish::Meta meta = OpenStream(ro, &reader);
    const double roundsPerSecond = meta.sampleRate / acquire::kSamplesPerBlock;
    std::uint64_t limit = 0;  // rounds; 0: to the run's end or Ctrl-C
    if (a.frames > 0)
        limit = a.frames;
    else if (a.seconds > 0)
        limit = static_cast<std::uint64_t>(std::ceil(a.seconds * roundsPerSecond));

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
    OutputOptions oo;
    oo.target = a.out;
    oo.format = format;
    oo.csvMeta = !a.noCsvMeta;
    oo.splitSeconds = a.split;
    std::optional<RecordingOutput> output;
    output.emplace(oo, info);
    const std::uint64_t perSegment = output->RoundsPerSegment();
    if (record && record->roundsPerSegment != perSegment) {
        mine.roundsPerSegment = perSegment;
        CheckDurableTarget(a.out, record, mine);
    }
    mine.roundsPerSegment = perSegment;
    if (record) mine = *record;
    // A resumed recorder skips the rounds of the segments its record holds.
    auto done = [&](std::uint64_t round) {
        return record && round / perSegment + 1 <= record->segment;
    };
    std::optional<std::uint64_t> lastWritten;
    // Noted before the acknowledgement: a recorder stopped between the two
    // skips what came again.
    auto note = [&](std::uint64_t seq) {
        if (!lastWritten) return;
        const std::uint64_t segment = *lastWritten / perSegment + 1;
        if (mine.firstSegment == 0) mine.firstSegment = segment;
        mine.segment = segment;
        mine.lastRound = *lastWritten;
        mine.seq = seq;
        WriteDurableRecord(a.out, mine);
    };
    RoundRows make(meta.channels);
    acquire::Stats stats;
    publish::RoundOrder order;
    const RecordingOutput::EpochSource epochSource = [&] { return order.Epochs(); };
    bool ackFailed = false;
    int idle = 0;

    auto ackSeq = [&](std::uint64_t openSeq) {
        return std::min(order.FirstHeldSeq(), openSeq) - 1;
    };
    auto writeNext = [&] {
        const publish::RoundOrder::Round round = order.Take();
        if (done(round.index)) return;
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
        if (order.Ended()) return true;
        return limit > 0 && order.Next() && *order.Next() - *order.First() >= limit;
    };

    std::vector<publish::StreamMessage> batch;
    while (!reached() && !interrupted.load()) {
        batch.clear();
        if (reader->Fetch(&batch, 64, 500) == 0) {
            // A round that never comes holds up the rest only so long.
            if (order.Holding() && ++idle >= 4) {
                while (order.Gap() && !reached()) writeNext();
                idle = 0;
            }
            continue;
        }
        idle = 0;
        for (publish::StreamMessage& m : batch) order.Add(m.seq, std::move(m.data), done);
        while (!reached() && order.Due()) writeNext();
    }
    const bool cancelled = !reached();
    if (cancelled && durable) {
        // The segment under way is not acknowledged: the next run writes it.
        output.reset();
    } else {
        while (order.Holding() && !reached()) writeNext();
        // A resumed recorder that got nothing new leaves its segments be.
        if (durable && !lastWritten) {
            output.reset();
        } else {
            output->Finish(order.Epochs());
        }
        if (durable) {
            note(ackSeq(order.FirstHeldSeq()));
            ackFailed = !reader->AckThrough(ackSeq(order.FirstHeldSeq())) || ackFailed;
        }
    }
    const std::vector<std::string> written =
        output ? output->Written() : std::vector<std::string>{};
    // Standard output may be the recording itself.
    std::FILE* out = a.out == "-" ? stderr : stdout;
    if (!a.quiet) {
        if (cancelled)
            std::fprintf(out, "interrupted: %s\n",
                         a.durable.empty() ? "the file holds what arrived"
                                           : "the segment under way is left for the next run");
        std::fprintf(out, "recorded from %s, stream %s: %s, range %u (%g to %g V), started %s\n",
                     reader->Shown().c_str(), reader->Stream().c_str(), info.board.c_str(),
                     info.rangeCode, info.rangeLow, info.rangeHigh, info.startTime.c_str());
        stats.elapsed = static_cast<double>(stats.rounds) / roundsPerSecond;
        stats.expectedByRate = static_cast<double>(stats.rounds);
        PrintSummary(out, stats, info.channels, info.sampleRate);
        const std::uint64_t late = order.Late(), bad = order.Unreadable(),
                            skipped = order.Skipped();
        if (late + bad + skipped > 0)
            std::fprintf(
                out, "%llu late rounds, %llu unreadable messages, %llu rounds already written\n",
                static_cast<unsigned long long>(late), static_cast<unsigned long long>(bad),
                static_cast<unsigned long long>(skipped));
        for (const std::string& f : written)
            std::fprintf(out, "wrote %s: %s\n", f.c_str(), FormatName(format));
    }
    if (ackFailed)
        std::fprintf(stderr,
                     "korvat: warning: the server did not confirm an acknowledgement; a "
                     "resumed recorder skips what is already written\n");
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
    app->add_flag("-q,--quiet", a->quiet, "Print nothing but errors");
    return {app, [a] { return RunRecord(*a); }};
}

}  // namespace korvat::tool
