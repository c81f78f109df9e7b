// korvat record: writes what a publishing `korvat acquire` put on a NATS
// JetStream stream into the same CSV or HDF5 file it wrote itself: rounds in
// order, missing ones as lost. With --durable and --split a recorder killed
// and started again resumes after the last segment renamed into place: a
// segment's messages are acknowledged only then.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "protocol/board.h"
#include "publish/round_message.h"
#include "publish/stream_reader.h"
#include "tool/args.h"
#include "tool/checks.h"
#include "tool/commands.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/nats_args.h"
#include "tool/output_file.h"
#include "tool/report.h"
#include "tool/writer.h"

namespace korvat::tool {

namespace {

// Rounds per second at the fastest rate code.
constexpr double kTopRoundsPerSecond =
    static_cast<double>(board::kNominalSampleRates.back()) / board::kSamplesPerBlock;

struct RecordArgs {
    std::string from, subject, stream, durable, out, format;
    double seconds = 0;
    std::uint64_t frames = 0;
    bool continuous = false;
    bool fromStart = false;
    double timeout = 30;
    double split = 0;
    bool quiet = false;
    NatsArgs nats;
};

// "run.csv", segment 3 -> "run.0003.csv".
std::string SegmentName(const std::string& out, std::uint64_t index) {
    const std::filesystem::path p(out);
    char num[24];
    std::snprintf(num, sizeof num, ".%04llu", static_cast<unsigned long long>(index));
    std::filesystem::path name = p.parent_path() / (p.stem().string() + num + p.extension().string());
    return name.string();
}

// The file, or the numbered segments, being written.
class Files {
  public:
    Files(std::string out, Format format, RecordingInfo info, std::uint64_t segmentRounds)
        : out_(std::move(out)), format_(format), info_(std::move(info)), per_(segmentRounds) {}

    bool Split() const { return per_ > 0; }
    std::string NameOf(std::uint64_t round) const {
        return per_ ? SegmentName(out_, round / per_ + 1) : out_;
    }
    // A resumed recorder skips the rounds of segments already in place.
    bool Done(std::uint64_t round) const { return per_ && std::filesystem::exists(NameOf(round)); }
    bool LastOfSegment(std::uint64_t round) const { return per_ && (round + 1) % per_ == 0; }

    void Write(const acquire::Rows& r) {
        if (!file_) {
            file_ = std::make_unique<OutputFile>(NameOf(r.round));
            writer_ = format_ == Format::kHdf5 ? OpenHdf5(file_->Temporary(), file_->Target(), info_)
                                               : OpenCsv(file_->Temporary(), file_->Target(), info_);
        }
        writer_->Write(r);
        rows_ += acquire::kSamplesPerBlock;
    }
    // Closes and renames the file being written; false if none was open.
    bool Commit() {
        if (!file_) return false;
        writer_->Close(info_);
        file_->Commit();
        written_.push_back(file_->Target());
        writer_.reset();
        file_.reset();
        return true;
    }
    void Discard() {
        writer_.reset();
        file_.reset();  // removes the temporary
    }
    bool Open() const { return file_ != nullptr; }
    const std::vector<std::string>& Written() const { return written_; }
    std::uint64_t Rows() const { return rows_; }

  private:
    std::string out_;
    Format format_;
    RecordingInfo info_;
    std::uint64_t per_;
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<Writer> writer_;
    std::vector<std::string> written_;
    std::uint64_t rows_ = 0;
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
            if (have) cs.mean = sums_[channels_[k] - 1] / (static_cast<double>(cs.frames) * acquire::kSamplesPerBlock);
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

int RunRecord(const RecordArgs& a) {
    if (!a.durable.empty() && !(a.split > 0))
        throw UsageError("--durable needs --split: a resumed recorder goes on after the last complete segment");
    const Format format = ChooseFormat(a.format, a.out);
    if (format == Format::kHdf5 && !Hdf5Available())
        throw Failure("this korvat was built without HDF5: write CSV instead (--format csv)");
    publish::ReaderOptions ro;
    ro.link = LinkFrom(a.from, a.nats);
    ro.subject = a.subject;
    ro.stream = a.stream;
    ro.durable = a.durable;
    ro.fromStart = a.fromStart;
    ro.waitSeconds = a.timeout;
    if (a.split > 0) {
        // A whole segment waits for its acknowledgement, at the top rate.
        ro.maxAckPending = static_cast<std::int64_t>(2 * a.split * kTopRoundsPerSecond) + 256;
        ro.ackWaitSeconds = 2 * a.split + 60;
    }
    Guarded([&] { publish::CheckSubject(a.subject); return 0; });

    const std::atomic<bool>& interrupted = InterruptFlag();
    std::optional<publish::StreamReader> reader;
    publish::Meta meta;
    Guarded([&] {
        reader.emplace(ro, &interrupted);
        meta = reader->WaitMeta();
        return 0;
    });
    const double roundsPerSecond = meta.sampleRate / acquire::kSamplesPerBlock;
    std::uint64_t segmentRounds = 0;
    if (a.split > 0)
        segmentRounds = static_cast<std::uint64_t>(std::max(1.0, std::round(a.split * roundsPerSecond)));
    std::uint64_t limit = 0;  // rounds; 0: to the run's end or Ctrl-C
    if (a.frames > 0) limit = a.frames;
    else if (a.seconds > 0) limit = static_cast<std::uint64_t>(std::ceil(a.seconds * roundsPerSecond));

    RecordingInfo info;
    info.channels = meta.channels;
    info.sampleRate = meta.sampleRate;
    info.rangeCode = meta.rangeCode;
    info.rangeLow = meta.rangeLow;
    info.rangeHigh = meta.rangeHigh;
    info.startTime = meta.startTime;
    info.board = meta.board;
    Files files(a.out, format, info, segmentRounds);
    RoundRows make(meta.channels);
    acquire::Stats stats;

    struct Held {
        std::uint64_t seq;
        std::vector<unsigned char> data;
    };
    std::map<std::uint64_t, Held> held;  // rounds come in order but for resends
    constexpr std::size_t kHold = 64;
    std::optional<std::uint64_t> next;  // the next round to write
    std::uint64_t first = 0, lastSeq = 0, late = 0, bad = 0, skipped = 0;
    std::optional<std::uint64_t> endRounds;
    bool ackFailed = false;
    int idle = 0;

    auto ackSeq = [&] { return held.empty() ? lastSeq : held.begin()->second.seq - 1; };
    auto writeNext = [&] {
        const std::uint64_t r = *next;
        auto it = held.find(r);
        publish::RoundView view;
        const bool have = it != held.end() &&
                          publish::DecodeRound(it->second.data.data(), it->second.data.size(), &view, nullptr);
        if (!files.Done(r)) files.Write(make.Make(r, have ? &view : nullptr, &stats));
        if (it != held.end()) held.erase(it);
        ++*next;
        if (files.LastOfSegment(r) && files.Commit() && !a.durable.empty())
            ackFailed = !reader->AckThrough(ackSeq()) || ackFailed;
    };
    auto reached = [&] {
        if (!next) return false;
        if (endRounds && *next >= *endRounds) return true;
        return limit > 0 && *next - first >= limit;
    };

    std::vector<publish::StreamMessage> batch;
    while (!reached() && !interrupted.load()) {
        batch.clear();
        if (reader->Fetch(&batch, 64, 500) == 0) {
            // A round that never comes holds up the rest only so long.
            if (!held.empty() && ++idle >= 4) {
                while (!held.empty() && held.begin()->first != *next && !reached()) writeNext();
                idle = 0;
            }
            continue;
        }
        idle = 0;
        for (publish::StreamMessage& m : batch) {
            lastSeq = std::max(lastSeq, m.seq);
            publish::RoundView view;
            if (!publish::DecodeRound(m.data.data(), m.data.size(), &view, nullptr)) {
                ++bad;
                continue;
            }
            const std::uint64_t r = view.header.round;
            if (view.header.flags & publish::kFlagEnd) {
                endRounds = r;
                if (!next) next = first = r;
                continue;
            }
            if (!next) {
                next = first = r;
            }
            if (r < *next) {
                ++late;
                continue;
            }
            if (files.Done(r)) {
                ++skipped;
                continue;
            }
            held[r] = Held{m.seq, std::move(m.data)};
        }
        while (next && !reached() &&
               (held.count(*next) || held.size() > kHold || endRounds))
            writeNext();
    }
    const bool cancelled = !reached();
    if (cancelled && !a.durable.empty()) {
        // The segment under way is not acknowledged: the next run writes it.
        files.Discard();
    } else {
        while (next && !held.empty() && !reached()) writeNext();
        if (files.Commit() && !a.durable.empty())
            ackFailed = !reader->AckThrough(ackSeq()) || ackFailed;
    }
    if (!a.quiet) {
        if (cancelled)
            std::fprintf(stdout, "interrupted: %s\n",
                         a.durable.empty() ? "the file holds what arrived"
                                           : "the segment under way is left for the next run");
        std::fprintf(stdout, "recorded from %s, stream %s: %s, range %u (%g to %g V), started %s\n",
                     reader->Shown().c_str(), reader->Stream().c_str(), info.board.c_str(),
                     info.rangeCode, info.rangeLow, info.rangeHigh, info.startTime.c_str());
        stats.elapsed = static_cast<double>(stats.rounds) / roundsPerSecond;
        stats.expectedByRate = static_cast<double>(stats.rounds);
        PrintSummary(stdout, stats, info.channels, info.sampleRate);
        if (late + bad + skipped > 0)
            std::fprintf(stdout, "%llu late rounds, %llu unreadable messages, %llu rounds already written\n",
                         static_cast<unsigned long long>(late), static_cast<unsigned long long>(bad),
                         static_cast<unsigned long long>(skipped));
        for (const std::string& f : files.Written())
            std::fprintf(stdout, "wrote %s: %s\n", f.c_str(), FormatName(format));
    }
    if (ackFailed)
        std::fprintf(stderr, "korvat: warning: the server did not confirm an acknowledgement; a "
                             "resumed recorder skips what is already written\n");
    return kExitDone;
}

}  // namespace

Command AddRecord(CLI::App& parent) {
    auto a = std::make_shared<RecordArgs>();
    CLI::App* app = parent.add_subcommand("record", "Record from a NATS JetStream stream to a CSV or HDF5 file");
    app->add_option("--from", a->from, "NATS server: nats://HOST:PORT (tls:// for TLS)")->required();
    app->add_option("--subject", a->subject, "Subject the rounds are published on")->required();
    app->add_option("--stream", a->stream, "JetStream stream (default: the subject with '_' for '.')");
    app->add_option("-o,--out", a->out, "Output file (.csv, or .h5/.hdf5 for HDF5)")->required();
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
    app->add_option("--durable", a->durable, "Consumer name: a recorder started again resumes (needs --split)");
    app->add_option("--split", a->split, "Seconds per numbered segment (run.0001.csv, ...)")
        ->check(Seconds("--split", kMaxSeconds));
    app->add_flag("--from-start", a->fromStart, "Begin with what the stream still holds");
    app->add_option("--timeout", a->timeout, "Seconds to wait for the stream to appear")
        ->check(Seconds("--timeout", 86400))
        ->capture_default_str();
    app->add_flag("-q,--quiet", a->quiet, "Print nothing but errors");
    AddNatsOptions(app, &a->nats);
    return {app, [a] { return RunRecord(*a); }};
}

}  // namespace korvat::tool
