// korvat acquire: connect, configure, record for a duration or a number of
// frames, stop, disconnect; the volts go to a CSV or HDF5 file that appears
// only when complete. Without --board it records from a simulated board
// started in this process.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "acquire/assembler.h"
#include "acquire/record.h"
#include "protocol/board.h"
#include "sim/simulator.h"
#include "tool/args.h"
#include "tool/checks.h"
#include "tool/commands.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/output_file.h"
#include "tool/report.h"
#include "tool/writer.h"

namespace korvat::tool {

namespace {

struct AcquireArgs {
    std::string board;
    unsigned localPort = 0;
    unsigned range = 1;
    unsigned rate = 1;
    double seconds = 0;
    std::uint64_t frames = 0;
    std::string channels = "all";
    std::string out;
    std::string format;
    double timeout = 2.0;
    double stall = 0;      // 0: the library's default
    double reconnect = 0;  // 0: a stall ends the recording
    double rateHz = 0;
    bool quiet = false;
    std::uint64_t simSeed = 1;
    double simDrop = 0;
};

int RunAcquire(const AcquireArgs& a) {
    const std::vector<unsigned> channels = ParseChannels(a.channels);
    const Format format = ChooseFormat(a.format, a.out);
    if (format == Format::kHdf5 && !Hdf5Available())
        throw Failure("this korvat was built without HDF5: write CSV instead (--format csv)");
    std::optional<HostPort> board;
    if (!a.board.empty()) board = ParseHostPort(a.board);
    acquire::Limits limits;
    limits.frames = a.frames;
    limits.seconds = a.frames == 0 && a.seconds <= 0 ? 3.0 : a.seconds;

    RecordingInfo info;
    info.channels = channels;
    info.rangeCode = a.range;
    const board::Range r = board::RangeOf(a.range);
    info.rangeLow = r.Low();
    info.rangeHigh = r.High();
    info.sampleRate = a.rateHz > 0 ? a.rateHz : acquire::TableRate(a.rate);

    const double bytes = EstimateBytes(
        format, RoundsFor(limits, info.sampleRate) * acquire::kSamplesPerBlock, channels.size());
    if (bytes > kLargeFileBytes && !a.quiet)
        std::fprintf(stderr, "note: %s will take about %s\n", a.out.c_str(), Bytes(bytes).c_str());

    // The output first: an unwritable path fails before anything is sent.
    OutputFile file(a.out);
    std::unique_ptr<Writer> writer = format == Format::kHdf5
                                         ? OpenHdf5(file.Temporary(), a.out, info)
                                         : OpenCsv(file.Temporary(), a.out, info);
    const std::atomic<bool>& interrupted = InterruptFlag();

    std::unique_ptr<sim::Simulator> simulated;
    acquire::Options opt;
    if (board) {
        opt.boardIp = board->ip;
        opt.boardPort = board->port;
        info.board = a.board;
    } else {
        sim::Config cfg;
        cfg.signalSeed = a.simSeed;
        cfg.faults.drop = a.simDrop;
        simulated = std::make_unique<sim::Simulator>(cfg);
        std::string why;
        if (!simulated->Start(&why)) throw Failure(why);
        opt.boardIp = simulated->Address();
        opt.boardPort = simulated->Port();
        info.board =
            opt.boardIp + ":" + std::to_string(opt.boardPort) + " (built-in simulated board)";
    }
    opt.localPort = static_cast<std::uint16_t>(a.localPort);
    opt.connectTimeoutMs = static_cast<int>(a.timeout * 1000);
    opt.rangeCode = a.range;
    opt.rateCode = a.rate;
    opt.sampleRateHz = a.rateHz;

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

    acquire::Assembler rows(channels, [&](const acquire::Rows& r) { writer->Write(r); });
    ProgressLine progress(stderr);
    acquire::Hooks hooks;
    hooks.sink = [&](const acquire::Block* b, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) rows.Add(b[k]);
    };
    if (!a.quiet) hooks.progress = [&](const acquire::Stats& s) { progress.Update(s); };
    if (!a.quiet)
        hooks.notice = [&](const std::string& line) {
            progress.Done();
            std::fprintf(stderr, "korvat: %s\n", line.c_str());
        };
    hooks.cancel = &interrupted;
    hooks.stallSeconds = a.stall;
    hooks.reconnectSeconds = a.reconnect;
    const acquire::End end = acquire::Record(session, limits, hooks);
    const acquire::Stats stats = session.GetStats();
    // A stalled recording spans the rounds that arrived: no rows for the
    // ones the board never sent.
    rows.Finish(stats.rounds);
    session.Disconnect();
    if (simulated) simulated->Stop();
    if (!a.quiet) progress.Update(stats);
    progress.Done();

    // On the session's clock, as every block's receive time.
    info.startTime = IsoUtc(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(session.StartTimeNs()))));
    writer->Close(info);
    file.Commit();

    if (!a.quiet) {
        std::FILE* out = stdout;
        if (end == acquire::End::kCancelled)
            std::fprintf(out, "interrupted: the file holds what arrived\n");
        std::fprintf(out, "recorded from %s, range %u (%g to %g V), started %s\n",
                     info.board.c_str(), info.rangeCode, info.rangeLow, info.rangeHigh,
                     info.startTime.c_str());
        PrintSummary(out, stats, channels, info.sampleRate);
        std::fprintf(out, "wrote %s: %s, %llu rows x %zu channels\n", a.out.c_str(),
                     FormatName(format), static_cast<unsigned long long>(writer->Rows()),
                     channels.size());
    }
    if (end == acquire::End::kStalled) {
        std::fprintf(stderr,
                     "korvat: error: the board stopped sending after %llu %s (%.1f s); %s holds "
                     "what arrived\n",
                     static_cast<unsigned long long>(stats.rounds),
                     stats.rounds == 1 ? "round" : "rounds", stats.lastDataSeconds, a.out.c_str());
        return kExitStalled;
    }
    return kExitDone;
}

}  // namespace

Command AddAcquire(CLI::App& parent) {
    auto a = std::make_shared<AcquireArgs>();
    CLI::App* app = parent.add_subcommand("acquire", "Record volts to a CSV or HDF5 file");
    app->add_option("-b,--board", a->board,
                    "Board address host:port (default: a simulated board in this process)");
    app->add_option("--local-port", a->localPort, "Local UDP port (default: any free one)")
        ->check(CLI::Range(0u, 65535u));
    app->add_option("-r,--range", a->range, "Input range code: 0 +-5 V, 1 +-10 V, 2 -20..0 V")
        ->check(CLI::Range(0u, 2u))
        ->capture_default_str();
    app->add_option("-R,--rate", a->rate,
                    "Rate code: 0 1 kS/s, 1 10 kS/s, 2 50 kS/s, 3 100 kS/s per channel")
        ->check(CLI::Range(0u, 3u))
        ->capture_default_str();
    auto* secs = app->add_option("-s,--seconds", a->seconds, "Seconds to record (default 3)")
                     ->check(Seconds("--seconds", kMaxSeconds));
    app->add_option("-n,--frames", a->frames,
                    "Frames (blocks of 500 samples) per channel to record")
        ->check(Count("--frames", "frames", kMaxFrames))
        ->excludes(secs);
    app->add_option("-c,--channels", a->channels, "Channels to write, e.g. 1-8,12")
        ->capture_default_str();
    app->add_option("-o,--out", a->out, "Output file (.csv, or .h5/.hdf5 for HDF5)")->required();
    app->add_option("--format", a->format, "csv or hdf5 (default: from the file name)")
        ->check(CLI::IsMember({"csv", "hdf5"}));
    app->add_option("--timeout", a->timeout, "Seconds to wait for the connect answer")
        ->check(Seconds("--timeout", 600, 0.05))
        ->capture_default_str();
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
    app->add_option("--rate-hz", a->rateHz,
                    "Samples per second per channel of the board at --rate (default: the table)")
        ->check(CLI::PositiveNumber & CLI::Range(1e-3, 1e7));
    app->add_flag("-q,--quiet", a->quiet, "Print nothing but errors");
    app->add_option("--sim-seed", a->simSeed, "Signal seed of the simulated board");
    app->add_option("--sim-drop", a->simDrop, "Fraction of frames the simulated board drops")
        ->check(CLI::Range(0.0, 1.0));
    return {app, [a] { return RunAcquire(*a); }};
}

}  // namespace korvat::tool
