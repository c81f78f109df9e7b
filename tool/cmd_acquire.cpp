// korvat acquire: connect, configure, record for a duration, a number of
// frames or until Ctrl-C, stop, disconnect; the volts go to CSV or HDF5
// files that appear only when complete (recording_output.h), or to
// standard output. Without --board it records from a simulated board
// started in this process.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "acquire/assembler.h"
#include "acquire/record.h"
#include "files/writer.h"
#include "protocol/board.h"
#include "publish/run_id.h"
#include "sim/simulator.h"
#include "tool/acquire_args.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/checks.h"
#include "tool/clock_track.h"
#include "tool/commands.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/lab_options.h"
#include "tool/live_view.h"
#include "tool/measurement_file.h"
#include "tool/per_board.h"
#include "tool/publish_option.h"
#include "tool/recording_output.h"
#include "tool/report.h"
#include "tool/sampling_options.h"
#include "tool/trigger_capture.h"
#include "tool/trigger_options.h"
#include "tool/trigger_report.h"
#include "tool/writer_gate.h"

namespace korvat::tool {

using files::Compression;
using files::EstimateBytes;
using files::Format;
using files::FormatName;
using files::Hdf5Available;
using files::kLargeFileBytes;
using files::PipeClosed;
using files::RecordingInfo;
using files::SustainedBytesPerSecond;

namespace {

// The spool is memory only, about 13 MB per second at the top rate.
constexpr double kMaxHostBuffer = 600;

// What a measurement file may say, in the order --print-config prints it:
// one line per option.
std::vector<ConfigKey> AcquireKeys() {
    using K = KeyKind;
    using S = KeyShown;
    return {
        {"board", K::kText},
        {"boards", K::kTextList, S::kGiven, "board"},
        {"local-port", K::kInteger},
        {"timeout", K::kNumber},
        {"range", K::kInteger, S::kAlways},
        {"rate", K::kInteger, S::kAlways},
        {"rate-hz", K::kNumber},
        {"sim-seed", K::kInteger},
        {"sim-drop", K::kNumber},
        {"channels", K::kTexts, S::kAlways},
        {"seconds", K::kNumber},
        {"frames", K::kInteger},
        {"continuous", K::kFlag},
        {"out", K::kText},
        {"format", K::kText},
        {"compress", K::kText},
        {"no-csv-meta", K::kFlag},
        {"split", K::kNumber},
        {"host-buffer", K::kNumber, S::kAlways},
        {"stall", K::kNumber},
        {"reconnect", K::kNumber},
        {"trigger", K::kText},
        {"hysteresis", K::kNumber},
        {"pre", K::kNumber},
        {"repeat", K::kInteger},
        {"holdoff", K::kNumber},
        {"trigger-timeout", K::kNumber},
        {"publish", K::kText, S::kUrl},
        {"subject", K::kText},
        {"stream", K::kText},
        {"stream-max-bytes", K::kInteger},
        {"stream-max-age", K::kNumber},
        {"stream-replicas", K::kInteger},
        {"publish-buffer", K::kNumber},
        {"nats-creds", K::kText},
        {"nats-ca", K::kText},
        {"view", K::kText},
        {"view-allow-host", K::kTextList},
        {"view-token", K::kText, S::kSecret},
    };
}

}  // namespace

std::uint64_t HostLost(const acquire::Stats& s, const std::vector<unsigned>& channels) {
    std::uint64_t n = 0;
    for (unsigned c : channels) n += s.channel[c - 1].overflow;
    return n;
}

// On the session's clock, as every block's receive time.
void SetStart(RecordingInfo& info, const acquire::Session& session) {
    info.startTimeNs = session.StartTimeNs();
    // The clock's own tick may be coarser than a nanosecond and differs between platforms, so the
    // count is cast to it. The text can therefore hold fewer digits than startTimeNs, which keeps
    // the full value.
    info.startTime = IsoUtc(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info.startTimeNs))));
}

OutputOptions FileOptions(const AcquireArgs& a, Format format) {
    OutputOptions o;
    o.target = a.out;
    o.format = format;
    o.csvMeta = !a.noCsvMeta;
    o.force = a.force;
    o.splitSeconds = a.split;
    o.compression = a.compress == "none"   ? Compression::kNone
                    : a.compress == "best" ? Compression::kBest
                                           : Compression::kFast;
    o.compressThreads = a.compressThreads;
    if (!a.compress.empty() && format != Format::kHdf5)
        throw UsageError("--compress is for HDF5 files; " + a.out + " is CSV");
    if (a.compressThreads > 0 && format != Format::kHdf5)
        throw UsageError("--compress-threads is for HDF5 files; " + a.out + " is CSV");
    if (o.target == "-" && format == Format::kHdf5)
        throw UsageError("HDF5 cannot go to standard output: name a file (-o rec.h5)");
    if (o.target == "-" && a.split > 0)
        throw UsageError("--split writes files: name one (-o run.csv), not standard output");
    if (a.hostTime && format != Format::kHdf5)
        throw UsageError("--host-time writes a time_host dataset, which only HDF5 has; " + a.out +
                         " is CSV");
    return o;
}

namespace {

void AddFileOptions(CLI::App& app, AcquireArgs& a, CLI::Option* seconds) {
    app.add_option("--compress", a.compress,
                   "HDF5 compression: none, fast (the default: shuffle + deflate 1) or best "
                   "(shuffle + deflate 6)")
        ->check(CLI::IsMember({"none", "fast", "best"}));
    app.add_option("--compress-threads", a.compressThreads,
                   "Threads compressing HDF5 chunks (default: one per core this process may use)")
        ->check(Count("--compress-threads", "threads", files::kMaxCompressThreads));
    app.add_flag("--no-csv-meta", a.noCsvMeta, "No '#' lines with the recording's facts in a CSV");
    app.add_flag("--continuous", a.continuous, "Record until Ctrl-C (or the board stops)")
        ->excludes(seconds)
        ->excludes(app.get_option("--frames"));
    app.add_option("--split", a.split,
                   "Numbered files of this many seconds each (run.0001.h5, run.0002.h5, ...)")
        ->check(Seconds("--split", kMaxSeconds));
    app.add_flag("--force", a.force, "Replace a read-only output file");
    app.add_option("--host-buffer", a.hostBuffer,
                   "Seconds of data held in memory while the writer falls behind; beyond it, "
                   "blocks are lost and the exit code is 5")
        ->capture_default_str()
        ->check(Seconds("--host-buffer", kMaxHostBuffer, 0.01));
    app.add_flag("--host-time", a.hostTime,
                 "Also write time_host: every sample's UTC time from the model of the board's "
                 "clock (HDF5)");
}

}  // namespace

// The volts a setting can compress per second on its threads, against what
// the recording makes: beyond it, the spool fills and then frames are
// dropped (and counted).
void WarnIfTooFast(const OutputOptions& files, const RecordingInfo& info) {
    if (files.format != Format::kHdf5) return;
    const double bytes = 4.0 * info.sampleRate * static_cast<double>(info.channels.size());
    const double can = SustainedBytesPerSecond(files.compression, files.compressThreads);
    if (bytes <= can) return;
    static const char* const kNames[] = {"none", "fast", "best"};
    std::fprintf(stderr,
                 "warning: --compress %s keeps up with about %s/s, and this recording makes %s/s: "
                 "what it cannot take waits in memory (--host-buffer), then is dropped and "
                 "counted (--compress fast or none keeps up)\n",
                 kNames[static_cast<int>(files.compression)], Bytes(can).c_str(),
                 Bytes(bytes).c_str());
}

namespace {

// Picks one of three wordings: standard output, a single file, or the first and last of several.
// With no file written and no standard output it prints nothing. It belongs after output.Finish,
// when the list of files and the row count are final.
void PrintWritten(std::FILE* out, const RecordingOutput& output, Format format,
                  std::size_t channels) {
    const auto& files = output.Written();
    const auto rows = static_cast<unsigned long long>(output.Rows());
    if (output.ToStdout())
        std::fprintf(out, "wrote standard output: CSV, %llu rows x %zu channels\n", rows, channels);
    else if (files.size() == 1)
        std::fprintf(out, "wrote %s: %s, %llu rows x %zu channels\n", files[0].c_str(),
                     FormatName(format), rows, channels);
    else if (!files.empty())
        std::fprintf(out, "wrote %zu files %s to %s: %s, %llu rows x %zu channels\n", files.size(),
                     files.front().c_str(), files.back().c_str(), FormatName(format), rows,
                     channels);
}

// A triggered run: the window's length, the columns the rows carry (the
// written channels, then the trigger channel where -c leaves it out) and
// what the captures are told.
struct Triggered {
    TriggerChoice choice;
    std::vector<unsigned> assembled;
    CaptureSetup setup;
};

Triggered PlanTrigger(const AcquireArgs& a, const std::vector<unsigned>& channels,
                      const OutputOptions& files, double rate) {
    Triggered t;
    t.choice = ParseTrigger(a.trigger.trigger);
    if (files.target == "-")
        throw UsageError("--trigger writes a file per event: name one (-o event.csv)");
    t.assembled = channels;
    const auto at = std::find(channels.begin(), channels.end(), t.choice.channel);
    if (at == channels.end()) {
        if (!a.publish.url.empty())
            throw UsageError("--publish sends the written channels: add the --trigger channel " +
                             std::to_string(t.choice.channel) + " to -c");
        t.assembled.push_back(t.choice.channel);
    }
    t.setup.triggerColumn =
        at == channels.end() ? channels.size() : static_cast<std::size_t>(at - channels.begin());
    for (std::size_t k = 0; k < channels.size(); ++k) t.setup.written.push_back(k);
    // --frames N is 500 x N samples; --seconds S round(S x rate) (default 3).
    const std::uint64_t post = a.frames > 0 ? a.frames * acquire::kSamplesPerBlock
                                            : SamplesIn(a.seconds > 0 ? a.seconds : 3.0, rate);
    if (post == 0) throw UsageError("--seconds must hold at least one sample at the rate");
    const board::Range r = board::RangeOf(a.sampling.range);
    t.setup.spec = TriggerSpecFor(a.trigger, t.choice, rate, post, r.Low(), r.High());
    t.setup.files = files;
    t.setup.preSeconds = a.trigger.pre;
    t.setup.repeat = a.trigger.repeat;
    t.setup.numbered = a.trigger.repeatGiven || a.trigger.repeat != 1;
    t.setup.timeoutSamples =
        a.trigger.timeout > 0 ? std::max<std::uint64_t>(1, SamplesIn(a.trigger.timeout, rate)) : 0;
    return t;
}

}  // namespace

RecordingInfo InfoFor(const AcquireArgs& a, const std::vector<unsigned>& channels,
                      std::vector<files::ChannelLabel> labels) {
    RecordingInfo info;
    info.channels = channels;
    info.labels = std::move(labels);
    info.notes = a.lab.notes;
    info.rangeCode = a.sampling.range;
    const board::Range r = board::RangeOf(a.sampling.range);
    info.rangeLow = r.Low();
    info.rangeHigh = r.High();
    info.rateCode = a.sampling.rate;
    info.simulated = a.conn.board.empty();
    info.sampleRate = SampleRate(a.sampling);
    // One id for the run, in its files and on the stream alike.
    info.runId = publish::RunIdHex(publish::NewRunId());
    info.configuration = a.file->Effective();
    return info;
}

namespace {

void NoteSize(const AcquireArgs& a, Format format, const std::optional<Triggered>& trigger,
              const acquire::Limits& limits, const RecordingInfo& info) {
    const double bytes =
        EstimateBytes(format,
                      trigger ? trigger->setup.spec.preSamples + trigger->setup.spec.captureSamples
                              : RoundsFor(limits, info.sampleRate) * acquire::kSamplesPerBlock,
                      info.channels.size());
    if (bytes > kLargeFileBytes && !a.quiet)
        std::fprintf(stderr, "note: %s will take about %s\n", a.out.c_str(), Bytes(bytes).c_str());
}

// The board given, or one simulated in this process.
std::unique_ptr<sim::Simulator> ChooseBoard(const AcquireArgs& a,
                                            const std::optional<HostPort>& board,
                                            RecordingInfo& info, HostPort* where) {
    if (board) {
        *where = *board;
        info.board = a.conn.board;
        return nullptr;
    }
    auto simulated = StartSimulatedBoard(a.sampling, where);
    info.board = where->ip + ":" + std::to_string(where->port) + " (built-in simulated board)";
    return simulated;
}

// Where the rows go: the file (or the captures of a triggered run) and the
// stream. The files carry the time of the first rows.
class RowsOut {
  public:
    RowsOut(RecordingInfo& info, const acquire::Session& session, const ClockTrack& clock,
            RecordingOutput* output, TriggerCapture* capture, PublishHook* publish)
        : info_(info),
          session_(session),
          clock_(clock),
          output_(output),
          capture_(capture),
          publish_(publish),
          epochs_([&session] { return session.GetStats().epochs; }) {}
    void operator()(const acquire::Rows& r) {
        if (!begun_) {
            // Started by now: the files carry its time.
            SetStart(info_, session_);
            begun_ = true;
        }
        if (gate_ != nullptr) {
            gate_->BeforeFirstRows(session_);
            gate_ = nullptr;
        }
        if (capture_) {
            capture_->Add(r, epochs_);
            if (capture_->Done()) captured_ = true;
        } else {
            // The facts as they stand go with every file a split closes.
            info_.clock = clock_.Facts();
            output_->Write(r, epochs_);
        }
        if (publish_) publish_->Add(r, session_);
    }
    bool Begun() const { return begun_; }
    // Set once the captures asked for are done: the run ends.
    const std::atomic<bool>& Captured() const { return captured_; }

  private:
    RecordingInfo& info_;
    const acquire::Session& session_;
    const ClockTrack& clock_;
    RecordingOutput* output_;
    TriggerCapture* capture_;
    PublishHook* publish_;
    const RecordingOutput::EpochSource epochs_;
    bool begun_ = false;
    WriterGate* gate_ = InstalledWriterGate();
    std::atomic<bool> captured_{false};
};

acquire::Hooks HooksFor(const AcquireArgs& a, acquire::Assembler& rows, ClockTrack& clock,
                        LiveView* view, ProgressLine& progress, const std::atomic<bool>* cancel) {
    acquire::Hooks hooks;
    hooks.sink = [&rows, &clock, view](const acquire::Block* b, std::size_t n) {
        clock.Offer(b, n);
        for (std::size_t k = 0; k < n; ++k) rows.Add(b[k]);
        if (view) view->Offer(b, n);
    };
    if (!a.quiet) hooks.progress = [&progress](const acquire::Stats& s) { progress.Update(s); };
    if (!a.quiet)
        hooks.notice = [&progress](const std::string& line) {
            progress.Done();
            std::fprintf(stderr, "korvat: %s\n", line.c_str());
        };
    hooks.cancel = cancel;
    hooks.stallSeconds = a.stall;
    hooks.reconnectSeconds = a.reconnect;
    return hooks;
}

// What was recorded, where it went, and how the run ended (its exit code).
struct AcquireEnd {
    acquire::End end = acquire::End::kLimit;
    acquire::Stats stats;
    bool captured = false;
};

void SayRecorded(const AcquireEnd& e, const RecordingInfo& info, const RecordingOutput* output,
                 const TriggerCapture* capture, Format format) {
    // Standard output may be the recording itself.
    std::FILE* out = output && output->ToStdout() ? stderr : stdout;
    if (e.end == acquire::End::kCancelled && !e.captured)
        std::fprintf(out, capture ? "interrupted\n" : "interrupted: the file holds what arrived\n");
    std::fprintf(out, "recorded from %s, range %u (%g to %g V), started %s\n", info.board.c_str(),
                 info.rangeCode, info.rangeLow, info.rangeHigh, info.startTime.c_str());
    PrintSummary(out, e.stats, info.channels, info.sampleRate, info.labels);
    if (capture)
        PrintCaptures(out, *capture, info, format);
    else if (output)
        PrintWritten(out, *output, format, info.channels.size());
}

int ExitFor(const AcquireArgs& a, const AcquireEnd& e, const std::vector<unsigned>& assembled,
            const TriggerCapture* capture) {
    if (e.end == acquire::End::kStalled) {
        std::fprintf(stderr,
                     "korvat: error: the board stopped sending after %llu %s (%.1f s); %s holds "
                     "what arrived\n",
                     static_cast<unsigned long long>(e.stats.rounds),
                     e.stats.rounds == 1 ? "round" : "rounds", e.stats.lastDataSeconds,
                     capture ? "the files written" : a.out.c_str());
        return kExitStalled;
    }
    // Only what is missing from the file because this machine fell behind;
    // the view and the stream take what they can.
    const std::uint64_t hostLost = HostLost(e.stats, assembled);
    if (hostLost > 0) {
        std::fprintf(stderr,
                     "korvat: error: recorded, but the host could not keep up: %llu %s lost\n",
                     static_cast<unsigned long long>(hostLost), hostLost == 1 ? "block" : "blocks");
        return kExitHostOverrun;
    }
    if (capture && capture->Files() == 0) return NoTrigger(*capture, a.trigger.timeout);
    return kExitDone;
}

int RunAcquire(const AcquireArgs& a) {
    const std::vector<unsigned> channels = ChannelsFor(a.channels, 1, 1);
    std::vector<files::ChannelLabel> labels =
        LabelsFor(ParseLab(LabFor(a.lab, 1, 1, channels)), channels);
    CheckNotes(a.lab.notes);
    if (a.file->PrintAsked()) {
        std::fputs(a.file->Effective().c_str(), stdout);
        return kExitDone;
    }
    if (a.out.empty())
        throw UsageError("--out is required: the file to record to (- for standard output)");
    const Format format = ChooseFormat(a.format, a.out);
    if (format == Format::kHdf5 && !Hdf5Available())
        throw Failure("this korvat was built without HDF5: write CSV instead (--format csv)");
    std::optional<HostPort> board;
    if (!a.conn.board.empty()) board = ParseHostPort(a.conn.board);
    acquire::Limits limits;
    limits.frames = a.frames;
    limits.seconds = a.continuous ? 0 : a.frames == 0 && a.seconds <= 0 ? 3.0 : a.seconds;
    OutputOptions files = FileOptions(a, format);
    // A split run's segment names are checked for the last one it can reach.
    files.rounds = a.continuous || a.trigger.On() ? 0 : RoundsFor(limits, SampleRate(a.sampling));
    // Triggered: --seconds or --frames is the window; the run goes on to the
    // events asked for.
    std::optional<Triggered> trigger;
    if (a.trigger.On()) {
        trigger = PlanTrigger(a, channels, files, SampleRate(a.sampling));
        limits = {};
    }
    const std::vector<unsigned>& assembled = trigger ? trigger->assembled : channels;
    RecordingInfo info = InfoFor(a, channels, std::move(labels));
    // The stream before the board: a server that cannot be used fails first.
    std::unique_ptr<PublishHook> publish = OpenPublish(a.publish, info, !board, a.sampling.rate);
    NoteSize(a, format, trigger, limits, info);

    // The output first: an unwritable path fails before anything is sent.
    // The board's clock model; a file with time_host asks it as it closes.
    ClockTrack clock(info.sampleRate);
    if (a.hostTime) info.hostClock = &clock;
    std::unique_ptr<RecordingOutput> output;
    std::unique_ptr<TriggerCapture> capture;
    if (trigger)
        capture = std::make_unique<TriggerCapture>(trigger->setup, info);
    else
        output = std::make_unique<RecordingOutput>(files, info);

    HostPort where;
    std::unique_ptr<sim::Simulator> simulated = ChooseBoard(a, board, info, &where);
    acquire::Options opt = SessionOptions(a.conn, where);
    ApplySampling(a.sampling, opt);
    // The spool for a writer that falls behind, allocated here, once.
    opt.ringBlocks = acquire::SpoolBlocks(a.hostBuffer, info.sampleRate);

    // Listening before the board hears anything: a port in use fails first.
    std::unique_ptr<LiveView> view;
    if (!a.view.listen.empty())
        view = std::make_unique<LiveView>(
            a.view,
            ViewSource{opt.boardIp + ":" + std::to_string(opt.boardPort), simulated != nullptr,
                       a.sampling.range, info.sampleRate, channels, 0, 0, info.labels});

    acquire::Session session(opt);
    // Ctrl-C or SIGTERM while waiting for the board ends the wait at once;
    // the temporary file goes with the unwinding.
    InterruptWatch watch(session);
    session.Connect();
    info.sampleRate = session.SampleRate();
    if (simulated && !a.quiet)
        std::fprintf(stderr,
                     "no --board given: recording from the built-in simulated board at %s:%u\n",
                     opt.boardIp.c_str(), opt.boardPort);
    if (!a.quiet) WarnIfTooFast(files, info);
    if (view && !a.quiet) std::fprintf(stderr, "view at %s\n", view->Url().c_str());

    RowsOut sink(info, session, clock, output.get(), capture.get(), publish.get());
    acquire::Assembler rows(assembled, [&sink](const acquire::Rows& r) { sink(r); });
    ProgressLine progress(stderr);
    // Ctrl-C still ends a triggered run through the session's interrupt.
    const acquire::Hooks hooks = HooksFor(a, rows, clock, view.get(), progress,
                                          capture ? &sink.Captured() : &InterruptFlag());
    AcquireEnd e;
    try {
        e.end = acquire::Record(session, limits, hooks);
        e.stats = session.GetStats();
        // A stalled recording spans the rounds that arrived: no rows for the
        // ones the board never sent.
        rows.Finish(e.stats.rounds);
        if (!sink.Begun()) SetStart(info, session);
        clock.Refit();
        info.clock = clock.Facts();
        if (capture)
            capture->Finish();
        else
            output->Finish(e.stats.epochs);
    } catch (const PipeClosed&) {
        // Whoever read standard output has all they wanted: the end, quietly.
        progress.Done();
        return kExitDone;
    }
    e.captured = sink.Captured();
    session.Disconnect();
    if (simulated) simulated->Stop();
    if (publish) publish->Finish(rows.RoundsOut());
    if (!a.quiet) progress.Update(e.stats);
    progress.Done();
    if (!a.quiet) SayRecorded(e, info, output.get(), capture.get(), format);
    if (publish) publish->Summary(stdout, a.quiet);
    return ExitFor(a, e, assembled, capture.get());
}

}  // namespace

Command AddAcquire(CLI::App& parent) {
    auto a = std::make_shared<AcquireArgs>();
    CLI::App* app = parent.add_subcommand("acquire", "Record volts to a CSV or HDF5 file");
    a->file = std::make_shared<MeasurementFile>(*app);
    AddBoardOptions(*app, a->conn, BoardIs::kOptional, "Seconds to wait for the connect answer",
                    &a->boards);
    AddSamplingOptions(*app, a->sampling);
    auto* secs = app->add_option("-s,--seconds", a->seconds, "Seconds to record (default 3)")
                     ->check(Seconds("--seconds", kMaxSeconds));
    app->add_option("-n,--frames", a->frames,
                    "Frames (blocks of 500 samples) per channel to record")
        ->check(Count("--frames", "frames", kMaxFrames))
        ->excludes(secs);
    app->add_option("-c,--channels", a->channels,
                    "Channels to write, e.g. 1-8,12; with several boards BOARD:LIST for one "
                    "(2:1-4, BOARD the place of its -b), LIST for every board (repeatable)")
        ->default_str("all");
    app->add_option("-o,--out", a->out,
                    "Output file (.csv, or .h5/.hdf5 for HDF5; - for CSV on standard output)")
        ->type_name("FILE");
    app->add_option("--format", a->format, "csv or hdf5 (default: from the file name)")
        ->check(CLI::IsMember({"csv", "hdf5"}));
    app->add_option("--stall", a->stall,
                    "Seconds without data after which the board counts as stopped (default: "
                    "4 rounds' time, at least 3)")
        ->check(CLI::Range(0.01, 86400.0));
    app->add_option("--reconnect", a->reconnect,
                    "After a stall, reconnect for up to SECONDS (default 60) and record on to "
                    "the length asked")
        ->expected(0, 1)
        ->default_str("60")
        ->check(CLI::Range(0.1, 86400.0));
    app->add_flag("-q,--quiet", a->quiet, "Print nothing but errors");
    AddFileOptions(*app, *a, secs);
    AddLabOptions(*app, a->lab);
    AddTriggerOptions(*app, a->trigger)
        ->excludes(app->get_option("--continuous"))
        ->excludes(app->get_option("--split"));
    AddPublishOptions(app, &a->publish);
    app->add_option(
        "--view", a->view.listen,
        "Also show the signals live on a web page at a.b.c.d:port (e.g. 127.0.0.1:8080)");
    app->add_option("--view-allow-host", a->view.allowHosts,
                    "A name the view's page is served by, beside the loopback names (for a "
                    "view across a network; repeatable)")
        ->needs("--view");
    app->add_option("--view-token", a->view.token,
                    "A secret the view's page URL and every request must carry (?token=...): "
                    "needed to serve beyond loopback")
        ->needs("--view");
    a->file->SetKeys(AcquireKeys(), {"name", "unit"}, "note");
    return {app, [a] {
                if (a->boards.size() > 1) return RunAcquireBoards(*a);
                if (!a->boards.empty()) a->conn.board = a->boards.front();
                return RunAcquire(*a);
            }};
}

}  // namespace korvat::tool
