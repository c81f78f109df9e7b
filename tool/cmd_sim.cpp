// korvat sim: a simulated board on a loopback address until interrupted.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "files/replay_read.h"
#include "files/segments.h"
#include "protocol/socket.h"
#include "sim/addresses.h"
#include "sim/capture.h"
#include "sim/simulator.h"
#include "tool/args.h"
#include "tool/checks.h"
#include "tool/commands.h"
#include "tool/console.h"
#include "tool/interrupt.h"
#include "tool/sim_clock_options.h"

namespace korvat::tool {

namespace {

struct SimArgs {
    sim::Config cfg;
    unsigned port = 8000;
    std::string pacing = "realtime";
    double seconds = 0;
    std::string capture;  // pcap file, "" for none
    std::string replay;   // recording to play, "" for none
    int range = -1;       // of a replayed CSV that does not say
    std::string group;    // of a replayed instrument file, "" for none
};

std::uint64_t Sum(const sim::Counters& c, std::uint64_t sim::ChannelCounters::*field) {
    std::uint64_t n = 0;
    for (const auto& ch : c.channel) n += ch.*field;
    return n;
}

// The address is checked here, before anything starts, as a command-line
// error; the simulated board would refuse it too.
void CheckAddress(const std::string& address) {
    std::uint32_t parsed = 0;
    if (!net::ParseIpv4(address.c_str(), &parsed))
        throw UsageError("--address '" + address + "' is not a dotted-decimal IPv4 address");
    if (!sim::IsLoopback(parsed))
        throw UsageError("--address " + address +
                         " is not a loopback address: the simulated board takes only 127.x.y.z");
}

// Starts the board; a capture file begun for it goes if it cannot start.
void Start(sim::Simulator& board, const SimArgs& a, sim::Capture& capture) {
    std::string why;
    if (board.Start(&why)) return;
    if (!a.capture.empty()) {
        capture.Close();
        std::error_code ignored;
        if (std::filesystem::is_regular_file(a.capture, ignored))
            std::filesystem::remove(a.capture, ignored);
    }
    throw Failure(why);
}

void SayStarted(const sim::Simulator& board, const SimArgs& a) {
    std::printf("simulated board at %s:%u (%s)\n", board.Address().c_str(), board.Port(),
                a.seconds > 0 ? "runs for the time given" : "Ctrl-C stops it");
    if (const auto& play = a.cfg.replay) {
        std::printf("replaying %s: %" PRIu64 " rounds, range %u, %g samples/s%s\n",
                    a.replay.c_str(), play->Rounds(), play->RangeCode(), play->SampleRate(),
                    a.cfg.loop ? ", again and again" : "");
    }
    std::fflush(stdout);
}

// What a running board does, said as it changes: silences on stdout (so a
// log shows when they were), the host's settings beside a replay, and a
// status line on a terminal.
class Watch {
  public:
    Watch(const sim::Simulator& board, bool replaying)
        : board_(board), replaying_(replaying), live_(IsTerminal(stderr)) {
        const auto s = board.GetState();
        hostRate_ = s.rateCode;
        hostRange_ = s.rangeCode;
    }
    void Look() {
        const auto now = board_.GetState();
        SaySilence(now);
        SayHostSettings(now);
        if (live_ && std::chrono::steady_clock::now() >= nextLine_) StatusLine();
    }
    void Done() const {
        if (live_) std::fputc('\n', stderr);
    }

  private:
    void SaySilence(const sim::State& now) {
        if (now.stalled == wasStalled_ && now.dead == wasDead_) return;
        std::printf("%s at round %" PRIu64 "\n",
                    now.dead      ? "dead: silent for good"
                    : now.stalled ? "stalled: silent for a while"
                                  : "resumed",
                    now.roundsThisStart);
        std::fflush(stdout);
        wasStalled_ = now.stalled;
        wasDead_ = now.dead;
    }
    void SayHostSettings(const sim::State& now) {
        if (!replaying_ || (now.rateCode == hostRate_ && now.rangeCode == hostRange_)) return;
        hostRate_ = now.rateCode;
        hostRange_ = now.rangeCode;
        std::printf(
            "the host set rate code %u and range code %u; the replay plays on as recorded\n",
            hostRate_, hostRange_);
        std::fflush(stdout);
    }
    void StatusLine() {
        const auto s = board_.GetState();
        const auto c = board_.GetCounters();
        std::fprintf(stderr,
                     "\r%s  rate %u range %u  DO 0x%02X  rounds %" PRIu64 "  sent %" PRIu64
                     "  acks %" PRIu64 "   ",
                     s.dead       ? "dead     "
                     : s.stalled  ? "stalled  "
                     : s.sampling ? "streaming"
                                  : "idle     ",
                     s.rateCode, s.rangeCode, s.digitalOutput, c.rounds,
                     Sum(c, &sim::ChannelCounters::sent), Sum(c, &sim::ChannelCounters::acks));
        std::fflush(stderr);
        nextLine_ += std::chrono::seconds(1);
    }

    const sim::Simulator& board_;
    const bool replaying_;
    const bool live_;
    std::chrono::steady_clock::time_point nextLine_ = std::chrono::steady_clock::now();
    bool wasStalled_ = false;
    bool wasDead_ = false;
    unsigned hostRate_ = 0, hostRange_ = 0;
};

void SayCounters(const sim::Counters& c) {
    std::printf("rounds %" PRIu64 ", frames %" PRIu64 " generated, %" PRIu64 " sent, %" PRIu64
                " dropped, %" PRIu64 " corrupted, %" PRIu64 " duplicated, %" PRIu64
                " reordered, %" PRIu64 " acknowledged; %" PRIu64 " commands, %" PRIu64
                " stray datagrams, %" PRIu64 " moves; %" PRIu64 " rounds silenced, %" PRIu64
                " datagrams unheard\n",
                c.rounds, Sum(c, &sim::ChannelCounters::generated),
                Sum(c, &sim::ChannelCounters::sent), Sum(c, &sim::ChannelCounters::dropped),
                Sum(c, &sim::ChannelCounters::corrupted), Sum(c, &sim::ChannelCounters::duplicated),
                Sum(c, &sim::ChannelCounters::reordered), Sum(c, &sim::ChannelCounters::acks),
                c.commands, c.foreign, c.moves, c.silencedRounds, c.unheard);
}

// Closes the capture file and says what it holds; throws if it could not
// be written whole.
void FinishCapture(sim::Capture& capture, const std::string& path) {
    std::string why;
    const bool written = capture.Close(&why);
    std::printf("captured %" PRIu64 " datagrams to %s", capture.Written(), path.c_str());
    if (capture.Missed() > 0)
        std::printf(", %" PRIu64 " left out (the disk fell behind)", capture.Missed());
    std::printf("\n");
    if (!written) throw Failure(why);
}

int RunSim(SimArgs a) {
    a.cfg.port = static_cast<std::uint16_t>(a.port);
    a.cfg.pacing = a.pacing == "ack" ? sim::Pacing::kAcknowledged : sim::Pacing::kRealTime;
    CheckAddress(a.cfg.address);
    if (!a.replay.empty()) {
        // A board is a file of its own (CSV), or an HDF5 group.
        std::string group = a.group;
        const std::string path = files::BoardPath(a.replay, &group);
        a.cfg.replay = files::LoadReplay(path, a.range, group);
    } else if (a.range >= 0) {
        throw UsageError("--range goes with --replay");
    } else if (!a.group.empty()) {
        throw UsageError("--group goes with --replay");
    }
    sim::Capture capture;
    if (!a.capture.empty()) {
        std::string why;
        if (!capture.Open(a.capture, &why)) throw Failure(why);
        a.cfg.tap = &capture;
    }
    sim::Simulator board(a.cfg);
    Start(board, a, capture);
    SayStarted(board, a);
    const std::atomic<bool>& interrupted = InterruptFlag();
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(a.seconds));
    Watch watch(board, a.cfg.replay != nullptr);
    while (!interrupted.load() && (a.seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        watch.Look();
    }
    board.Stop();
    watch.Done();
    SayCounters(board.GetCounters());
    if (!a.capture.empty()) FinishCapture(capture, a.capture);
    return 0;
}

}  // namespace

Command AddSim(CLI::App& parent) {
    auto a = std::make_shared<SimArgs>();
    CLI::App* app = parent.add_subcommand("sim", "Run a simulated board on a loopback address");
    sim::Config& c = a->cfg;
    app->add_option("-a,--address", c.address, "Loopback address to take (127.x.y.z)")
        ->capture_default_str();
    app->add_option("-p,--port", a->port, "UDP port (0: any free one)")
        ->check(CLI::Range(0u, 65535u))
        ->capture_default_str();
    app->add_option("--pacing", a->pacing, "realtime, or ack: as fast as acknowledged")
        ->check(CLI::IsMember({"realtime", "ack"}))
        ->capture_default_str();
    app->add_option("--window", c.window, "Frames in flight at most with --pacing ack")
        ->check(CLI::Range(1u, 100000u))
        ->capture_default_str();
    app->add_option("--rounds", c.rounds, "Rounds of 32 frames per start (0: until stopped)")
        ->check(Count("--rounds", "rounds", kMaxRounds, 0));
    app->add_option("--seed", c.signalSeed, "Signal seed")->capture_default_str();
    app->add_option("--drop", c.faults.drop, "Fraction of frames dropped")
        ->check(CLI::Range(0.0, 1.0));
    app->add_option("--corrupt", c.faults.corrupt, "Fraction of frames corrupted")
        ->check(CLI::Range(0.0, 1.0));
    app->add_option("--duplicate", c.faults.duplicate, "Fraction of frames sent twice")
        ->check(CLI::Range(0.0, 1.0));
    app->add_option("--reorder", c.faults.reorder, "Fraction of frames sent late")
        ->check(CLI::Range(0.0, 1.0));
    app->add_option("--foreign", c.faults.foreign,
                    "Chance per frame of a stray datagram from another address")
        ->check(CLI::Range(0.0, 1.0));
    app->add_option("--fault-seed", c.faults.seed, "Seed of the fault draws");
    app->add_option("--foreign-address", c.foreignAddress, "Where stray datagrams come from");
    app->add_option("--di-period", c.diPeriodMs,
                    "Milliseconds between digital input replies (0: on change)")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    sim::StreamFaults& f = c.stream;
    const CLI::Range kRoundBound(std::uint64_t{0}, sim::StreamFaults::kNever - 1, "a round");
    auto* jumpAt = app->add_option("--jump-at", f.jumpAt,
                                   "Round whose channel-1 frame carries the --jump-to count")
                       ->check(kRoundBound);
    auto* jumpTo = app->add_option("--jump-to", f.jumpTo, "Packet count of the --jump-at frame");
    jumpAt->needs(jumpTo);
    jumpTo->needs(jumpAt);
    app->add_option("--restart-at", f.restartAt, "Round from which packet counts restart at 0")
        ->check(kRoundBound);
    app->add_flag("--flat", c.flat, "No wave, no noise: every block of a channel alike");
    auto* stallAt = app->add_option("--stall-at", f.stallAt,
                                    "Round before which the board falls silent for --stall-for")
                        ->check(kRoundBound);
    auto* stallFor = app->add_option("--stall-for", f.stallSeconds, "Seconds of that silence")
                         ->check(CLI::Range(0.001, 86400.0));
    stallAt->needs(stallFor);
    stallFor->needs(stallAt);
    app->add_option("--die-at", f.dieAt, "Round before which the board falls silent for good")
        ->check(kRoundBound);
    app->add_flag(
        "--silent", [a](std::int64_t) { a->cfg.answerConnect = false; },
        "Do not answer connect frames");
    app->add_option("--capture", a->capture,
                    "Write every datagram the board receives and sends to this pcap file")
        ->type_name("FILE");
    app->add_option("--replay", a->replay,
                    "Play a recording (CSV or HDF5, as korvat acquire writes them) instead of "
                    "the signals")
        ->type_name("FILE");
    app->add_option("--range", a->range, "Range code of a replayed CSV that does not say it")
        ->check(CLI::Range(0, 2));
    app->add_option("--group", a->group,
                    "The board to play of a replayed HDF5 instrument file (korvat acquire -b A "
                    "-b B): board1, board2, ...")
        ->type_name("boardN");
    app->add_flag("--loop", c.loop, "Play the recording again and again");
    AddSimClockOptions(app, c.clock);
    app->add_option("--seconds", a->seconds, "Stop after this many seconds (default: at Ctrl-C)")
        ->check(CLI::PositiveNumber);
    return {app, [a] { return RunSim(*a); }};
}

}  // namespace korvat::tool
