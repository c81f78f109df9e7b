// Endurance: the driver against the simulated board at its top rate for as
// long as asked, through init/de-init cycles (the same object and fresh ones,
// closed by UdpServerDeInit or by the destructor), start/stop phases, range
// changes and digital output changes while streaming. Reports frames
// delivered and lost and what the process held before and after: resident
// memory, descriptors, threads. Exits 1 on any loss or anything left behind.
//
//   endurance --minutes 5
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "korvat/korvat.h"
#include "endurance/process_stats.h"
#include "sim/signal.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvat::endurance::ProcessStats;

// Runs CKorvat objects in turn against an in-process Simulator and judges them by comparing
// counters from both ends. Run starts the board once and repeats Cycle, which registers callbacks,
// initialises, connects and calls Phase for each start; Phase sets what the board sent and had
// acknowledged against what the callbacks counted. Tally is written on the receive thread and read
// here, so it is atomic, while Totals belongs to the main thread. A failure is only counted, so
// the loop goes on and the verdict comes at the end.
struct Options {
    double minutes = 5;
    double phaseSeconds = 2;  // streaming per start
    unsigned startsPerInit = 3;
    unsigned rateCode = korvat::sim::kRateCodes - 1;
    std::string address = "127.0.0.1";
    std::int64_t maxRssGrowthKiB = 1024;
};

// Filled on the receive thread.
struct Tally {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> connects{0};
    std::atomic<std::uint64_t> diWords{0};
    // The driver takes a plain function pointer and a user pointer, so the callbacks are static
    // and u is the Tally given at registration.
    static void OnAI(void* u, unsigned short, float*, unsigned short) {
        static_cast<Tally*>(u)->frames.fetch_add(1, std::memory_order_relaxed);
    }
    static void OnConnected(void* u, unsigned short) { ++static_cast<Tally*>(u)->connects; }
    static void OnDI(void* u, unsigned short) { ++static_cast<Tally*>(u)->diWords; }
};

struct Totals {
    std::uint64_t cycles = 0, starts = 0, rangeChanges = 0, doChanges = 0;
    std::uint64_t sent = 0, delivered = 0, acked = 0, lost = 0, extra = 0;
    std::uint64_t initFailures = 0, connectTimeouts = 0, streamTimeouts = 0;
};

// Polls pred about once a millisecond on the calling thread. pred is tested before the deadline,
// so a condition that already holds returns at once, and even a timeout of 0 gives it one test.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::uint64_t Sum(const korvat::sim::Counters& c, std::uint64_t korvat::sim::ChannelCounters::*f) {
    std::uint64_t n = 0;
    for (const auto& ch : c.channel) n += ch.*f;
    return n;
}

// One start/stop phase: a fixed number of rounds, with a range change and a
// digital output change half way.
void Phase(CKorvat& k, korvat::sim::Simulator& board, Tally& tally, const Options& o,
           unsigned& range, Totals& t) {
    // Both baselines must be read before StartSample; frames sent or delivered ahead of the
    // reading would be missing from the differences below.
    const auto before = board.GetCounters();
    const std::uint64_t framesBefore = tally.frames.load();
    k.StartSample();
    ++t.starts;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.phaseSeconds / 2));
    // range belongs to Run and carries over between phases and objects. It is advanced before use,
    // and the modulo brings the last code, kRangeCodes - 1, back to 0.
    range = (range + 1) % korvat::sim::kRangeCodes;
    k.SetAnalogInputRange(static_cast<unsigned short>(range));
    ++t.rangeChanges;
    // The cast keeps the low 8 bits, so the value changes with each start and repeats after 256:
    // start 257 sends 1 again.
    k.SetPellixBrdDOOutput(0, static_cast<unsigned char>(t.starts));
    ++t.doChanges;
    if (!board.WaitStreamDone(static_cast<int>(o.phaseSeconds * 1000) + 10000)) ++t.streamTimeouts;
    const std::uint64_t sent = Sum(board.GetCounters(), &korvat::sim::ChannelCounters::sent) -
                               Sum(before, &korvat::sim::ChannelCounters::sent);
    // The last frames are at most a few milliseconds behind the board.
    WaitUntil([&] { return tally.frames.load() - framesBefore >= sent; }, 1000);
    // The stop comes only once the frames are in or a second has passed, because data frames are
    // stored and acknowledged only while sampling is on; stopping earlier would show up as loss.
    k.StopSample();
    const std::uint64_t delivered = tally.frames.load() - framesBefore;
    WaitUntil(
        [&] {
            return Sum(board.GetCounters(), &korvat::sim::ChannelCounters::acks) -
                       Sum(before, &korvat::sim::ChannelCounters::acks) >=
                   delivered;
        },
        1000);
    // Read again because the wait may have timed out. Missing acknowledgements then leave the
    // total below delivered, which fails the run.
    const std::uint64_t acked = Sum(board.GetCounters(), &korvat::sim::ChannelCounters::acks) -
                                Sum(before, &korvat::sim::ChannelCounters::acks);
    t.sent += sent;
    t.delivered += delivered;
    t.acked += acked;
    // Shortfall and surplus are kept apart so that they cannot cancel: 98 of 100 in one phase and
    // 102 of 100 in the next give lost 2 and extra 2, although the sums agree.
    if (delivered < sent) t.lost += sent - delivered;
    if (delivered > sent) t.extra += delivered - sent;
}

// One init/de-init cycle on k.
void Cycle(CKorvat& k, korvat::sim::Simulator& board, Tally& tally, const Options& o,
           unsigned& range, Totals& t) {
    // Counted before anything can fail, so a cycle that returns early still changes the parity by
    // which Run picks the next object.
    ++t.cycles;
    k.SetCallBackBrdAIGetData(&Tally::OnAI, &tally);
    k.SetCallBackBrdConnected(&Tally::OnConnected, &tally);
    k.SetCallBackBrdGetDIData(&Tally::OnDI, &tally);
    std::string ip = board.Address();
    if (k.UdpServerInit(0, board.Port(), ip.data()) != 1) {
        ++t.initFailures;
        std::fprintf(stderr, "UdpServerInit failed: %s\n", k.GetUdpLastError().szReason);
        return;
    }
    // The count is taken before the request. Read afterwards, it might already include a quick
    // reply, and the wait for a higher number would time out.
    const std::uint64_t connects = tally.connects.load();
    k.SetPellixBrdConnect();
    if (!WaitUntil([&] { return tally.connects.load() > connects; }, 2000)) {
        ++t.connectTimeouts;
        return;
    }
    k.SetSampleRate(static_cast<unsigned short>(o.rateCode));
    for (unsigned s = 0; s < o.startsPerInit; ++s) Phase(k, board, tally, o, range, t);
}

void PrintStats(const char* when, const ProcessStats& s) {
    std::printf("%-9s RSS %8lld KiB  descriptors %4lld  threads %3lld\n", when,
                static_cast<long long>(s.rssKiB), static_cast<long long>(s.descriptors),
                static_cast<long long>(s.threads));
}

int Run(int argc, char** argv) {
    Options o;
    CLI::App app{
        "Streams from the simulated board at its top rate through init/de-init cycles, "
        "start/stop phases and range changes; reports loss and what was left behind."};
    app.add_option("--minutes", o.minutes, "how long to run")->check(CLI::PositiveNumber);
    app.add_option("--phase-seconds", o.phaseSeconds, "streaming time of each start")
        ->check(CLI::PositiveNumber);
    app.add_option("--starts-per-init", o.startsPerInit, "start/stop phases per init")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--rate-code", o.rateCode, "the board's rate code (default: the top one)")
        ->check(CLI::Range(0u, korvat::sim::kRateCodes - 1));
    app.add_option("--address", o.address, "the simulated board's loopback address");
    app.add_option("--max-rss-growth-kib", o.maxRssGrowthKiB,
                   "resident memory growth tolerated, KiB (allocator slack)");
    CLI11_PARSE(app, argc, argv);

    korvat::sim::Config cfg;
    cfg.address = o.address;
    cfg.pacing = korvat::sim::Pacing::kRealTime;
    cfg.rateCode = o.rateCode;
    // Turns the phase length into whole rounds, dropping the fraction. If the rate were 10000
    // samples/s and a block 500 samples, 2 s would give 40 rounds; 0.01 s would give 0.2, cut to
    // 0, which the next line raises to 1.
    cfg.rounds = static_cast<std::uint64_t>(o.phaseSeconds * korvat::sim::SampleRate(o.rateCode) /
                                            korvat::sim::kSamplesPerBlock);
    if (cfg.rounds == 0) cfg.rounds = 1;
    korvat::sim::Simulator board(cfg);
    std::string why;
    if (!board.Start(&why)) {
        std::fprintf(stderr, "endurance: %s\n", why.c_str());
        return 2;
    }
    std::printf("board %s:%u, rate code %u (%.0f frames/s), %llu rounds per start, %.1f min\n",
                board.Address().c_str(), board.Port(), o.rateCode,
                korvat::sim::FramesPerSecond(o.rateCode),
                static_cast<unsigned long long>(cfg.rounds), o.minutes);

    // Declared before kept and so destroyed after it: the driver is given a pointer to the tally,
    // which has to stay valid even when an exception unwinds Run.
    Tally tally;
    Totals t;
    unsigned range = 1;
    auto kept = std::make_unique<CKorvat>();
    // Even cycles reuse one object; odd ones use a fresh object, closed by
    // UdpServerDeInit or, every other time, by its destructor.
    auto cycle = [&] {
        if (t.cycles % 2 == 0) {
            Cycle(*kept, board, tally, o, range, t);
            kept->UdpServerDeInit();
        } else {
            auto fresh = std::make_unique<CKorvat>();
            Cycle(*fresh, board, tally, o, range, t);
            if (t.cycles % 4 == 1) fresh->UdpServerDeInit();
        }
    };

    const ProcessStats start = korvat::endurance::Sample();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(o.minutes * 60);
    // Two warm-up cycles, one of each kind: the first use of everything is
    // not growth. "before" is taken after them.
    cycle();
    // The warm-up counts towards the time and the totals, so even the shortest run makes two
    // cycles, and a loss in them fails it.
    cycle();
    const ProcessStats before = korvat::endurance::Sample();
    auto lastReport = t0;
    // The deadline is looked at only between cycles, so the last cycle is completed and the run
    // can exceed the requested time.
    while (Clock::now() < end) {
        cycle();
        if (Clock::now() - lastReport >= std::chrono::seconds(30)) {
            lastReport = Clock::now();
            const double elapsed = std::chrono::duration<double>(lastReport - t0).count();
            std::printf("%7.0f s: %llu cycles, %llu frames, %llu lost, RSS %lld KiB\n", elapsed,
                        static_cast<unsigned long long>(t.cycles),
                        static_cast<unsigned long long>(t.delivered),
                        static_cast<unsigned long long>(t.lost),
                        static_cast<long long>(korvat::endurance::Sample().rssKiB));
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    kept.reset();
    // The board must still be running here. It lives in this process, so what it holds is in both
    // samples and cancels out; stopping it first would make the numbers differ.
    const ProcessStats after = korvat::endurance::Sample();
    const auto c = board.GetCounters();
    board.Stop();

    std::printf(
        "\nran %.1f s: %llu init/de-init cycles, %llu starts, %llu range changes, "
        "%llu DO changes\n",
        seconds, static_cast<unsigned long long>(t.cycles),
        static_cast<unsigned long long>(t.starts), static_cast<unsigned long long>(t.rangeChanges),
        static_cast<unsigned long long>(t.doChanges));
    std::printf("frames    sent %llu  delivered %llu  acknowledged %llu  lost %llu  extra %llu\n",
                static_cast<unsigned long long>(t.sent),
                static_cast<unsigned long long>(t.delivered),
                static_cast<unsigned long long>(t.acked), static_cast<unsigned long long>(t.lost),
                static_cast<unsigned long long>(t.extra));
    std::printf("replies   connect %llu  DI %llu;  board overruns %llu\n",
                static_cast<unsigned long long>(tally.connects.load()),
                static_cast<unsigned long long>(tally.diWords.load()),
                static_cast<unsigned long long>(c.overruns));
    std::printf("failures  init %llu  connect time-outs %llu  stream time-outs %llu\n",
                static_cast<unsigned long long>(t.initFailures),
                static_cast<unsigned long long>(t.connectTimeouts),
                static_cast<unsigned long long>(t.streamTimeouts));
    PrintStats("start", start);
    PrintStats("before", before);
    PrintStats("after", after);
    const std::int64_t growth = after.rssKiB - before.rssKiB;
    std::printf("growth    RSS %+lld KiB  descriptors %+lld  threads %+lld\n",
                static_cast<long long>(growth),
                static_cast<long long>(after.descriptors - before.descriptors),
                static_cast<long long>(after.threads - before.threads));

    // Memory has a tolerance, while descriptors and threads must match exactly, so fewer than
    // before fails too. With the default limit, 9000 KiB growing to 9800 passes (800) and to 10100
    // does not (1100).
    const bool ok = t.lost == 0 && t.extra == 0 && t.acked == t.delivered && t.initFailures == 0 &&
                    t.connectTimeouts == 0 && t.streamTimeouts == 0 &&
                    growth <= o.maxRssGrowthKiB && after.descriptors == before.descriptors &&
                    after.threads == before.threads;
    std::printf("result: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "endurance: %s\n", e.what());
        // Same code as for a board that would not start; 1 is kept for a finished run that failed
        // its checks.
        return 2;
    }
}
