// korvat acquire -b A -b B --trigger BOARD:CH:EDGE:LEVEL ...: a trigger
// across the instrument (acquire/instrument_trigger.h). The trigger board's
// captures fire as a single board's do; each event's instant on the common
// timeline goes to every other board, whose capture takes the window around
// the same instant of its own samples (time 0 at its sample nearest to it).
// Each board's windows go to files of its own: NAME.boardK.csv (.h5), numbered
// as --repeat numbers them.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>

#include "acquire/assembler.h"
#include "acquire/instrument.h"
#include "acquire/instrument_trigger.h"
#include "acquire/record.h"
#include "files/writer.h"
#include "protocol/board.h"
#include "tool/acquire_args.h"
#include "tool/args.h"
#include "tool/board_options.h"
#include "tool/exit_codes.h"
#include "tool/interrupt.h"
#include "tool/per_board.h"
#include "tool/report.h"
#include "tool/sampling_options.h"
#include "tool/trigger_capture.h"
#include "tool/trigger_options.h"
#include "tool/trigger_report.h"

namespace korvat::tool {

namespace {

using Clock = std::chrono::steady_clock;
using files::Format;
using files::RecordingInfo;

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// "2:32:rising:2.5": the board (1-based place of its -b) and the rest.
std::pair<std::size_t, TriggerChoice> ParseBoardTrigger(const std::string& text,
                                                        std::size_t boards) {
    const std::size_t colon = text.find(':');
    const std::string board = colon == std::string::npos ? "" : text.substr(0, colon);
    std::size_t k = 0;
    const auto [end, err] = std::from_chars(board.data(), board.data() + board.size(), k);
    const bool four = colon != std::string::npos && std::count(text.begin(), text.end(), ':') == 3;
    if (!four || board.empty() || err != std::errc() || end != board.data() + board.size())
        throw UsageError("--trigger " + text +
                         ": with several boards it names the board first (BOARD:CH:EDGE:LEVEL, "
                         "e.g. 1:32:rising:2.5, BOARD the place of its -b)");
    if (k < 1 || k > boards)
        throw UsageError("--trigger " + text + ": board " + std::to_string(k) +
                         " is not one of the " + std::to_string(boards) + " boards");
    return {k - 1, ParseTrigger(text.substr(colon + 1))};
}

// One board's share: its channels, the facts of its files, its capture and
// the assembler that feeds it.
struct BoardCapture {
    std::vector<unsigned> assembled;  // the written channels, then the trigger's if not among them
    RecordingInfo info;
    std::unique_ptr<TriggerCapture> capture;
    std::unique_ptr<acquire::Assembler> rows;
    bool begun = false;
    std::atomic<bool> done{false};  // its part of the run is over: it stops
};

}  // namespace

int RunAcquireBoardsTriggered(const AcquireArgs& a, const std::vector<acquire::BoardAddress>& where,
                              const std::vector<std::vector<unsigned>>& channels,
                              const std::vector<std::vector<files::ChannelLabel>>& labels,
                              Format format) {
    const std::size_t n = where.size();
    const auto parsed = ParseBoardTrigger(a.trigger.trigger, n);
    const std::size_t leader = parsed.first;
    const TriggerChoice choice = parsed.second;
    const double rate = SampleRate(a.sampling);
    // --frames N is 500 x N samples; --seconds S round(S x rate) (default 3).
    const std::uint64_t post = a.frames > 0 ? a.frames * acquire::kSamplesPerBlock
                                            : SamplesIn(a.seconds > 0 ? a.seconds : 3.0, rate);
    if (post == 0) throw UsageError("--seconds must hold at least one sample at the rate");
    const board::Range range = board::RangeOf(a.sampling.range);
    const acquire::TriggerSpec spec =
        TriggerSpecFor(a.trigger, choice, rate, post, range.Low(), range.High());

    acquire::Options opt = SessionOptions(a.conn, {where[0].ip, where[0].port});
    ApplySampling(a.sampling, opt);
    opt.ringBlocks = acquire::SpoolBlocks(a.hostBuffer, rate);
    acquire::Instrument inst(where, opt);

    std::vector<std::unique_ptr<BoardCapture>> boards;
    const std::string runId = InfoFor(a, channels[0], labels[0]).runId;
    for (std::size_t k = 0; k < n; ++k) {
        auto b = std::make_unique<BoardCapture>();
        b->info = InfoFor(a, channels[k], labels[k]);
        b->info.runId = runId;
        b->info.board = inst.Address(k);
        b->info.simulated = false;
        RecordingInfo::Instrument& in = b->info.instrument;
        in.board = k + 1;
        in.boards = n;
        for (std::size_t j = 0; j < n; ++j) in.addresses.push_back(inst.Address(j));
        CaptureSetup s;
        s.files = FileOptions(a, format);
        s.files.target = BoardTarget(a.out, k + 1);
        s.spec = spec;
        s.preSeconds = a.trigger.pre;
        s.repeat = a.trigger.repeat;
        s.numbered = a.trigger.repeatGiven || a.trigger.repeat != 1;
        b->assembled = channels[k];
        for (std::size_t c = 0; c < channels[k].size(); ++c) s.written.push_back(c);
        if (k == leader) {
            const auto at = std::find(channels[k].begin(), channels[k].end(), choice.channel);
            s.triggerColumn = static_cast<std::size_t>(at - channels[k].begin());
            if (at == channels[k].end()) b->assembled.push_back(choice.channel);
            // Each event's instant comes from the boards' clock models: the
            // trigger arms once they have had a second of blocks (at least
            // 64), since fits of fewer are off by much of the link's jitter.
            s.armFromSample =
                std::max<std::uint64_t>(
                    64, static_cast<std::uint64_t>(rate / acquire::kSamplesPerBlock)) *
                acquire::kSamplesPerBlock;
            s.timeoutSamples = a.trigger.timeout > 0
                                   ? std::max<std::uint64_t>(1, SamplesIn(a.trigger.timeout, rate))
                                   : 0;
        } else {
            // A window is asked for once the trigger board has placed its
            // rows: up to a second after this board's came.
            s.follower = true;
            s.marginRounds = static_cast<std::uint64_t>(rate / acquire::kSamplesPerBlock) + 1 + 64;
        }
        // The files are checked before anything is sent.
        b->capture = std::make_unique<TriggerCapture>(s, b->info);
        boards.push_back(std::move(b));
    }

    std::vector<std::unique_ptr<InterruptWatch>> watches;
    for (std::size_t k = 0; k < n; ++k)
        watches.push_back(std::make_unique<InterruptWatch>(inst.Board(k)));
    inst.Connect();
    for (std::size_t k = 0; k < n; ++k) boards[k]->info.sampleRate = inst.Board(k).SampleRate();

    acquire::InstrumentTrigger trigger(n, leader);
    // The trigger board's latest rows (steady ns): a follower gives up
    // waiting for windows once it has been silent for twice the stall time.
    std::atomic<std::int64_t> leaderSeen{SteadyNs()};
    const double stall = a.stall > 0 ? a.stall : 3.0;
    const auto gone =
        static_cast<std::int64_t>(2 * stall * 1e9) + static_cast<std::int64_t>(a.reconnect * 1e9);
    std::vector<acquire::Hooks> hooks(n);
    std::mutex say;
    for (std::size_t k = 0; k < n; ++k) {
        BoardCapture& b = *boards[k];
        const RecordingOutput::EpochSource epochs = [&inst, k] {
            return inst.Board(k).GetStats().epochs;
        };
        const auto times = [&inst, k](std::uint64_t round, double* out) {
            inst.Times(k, round, out);
        };
        b.rows = std::make_unique<acquire::Assembler>(
            b.assembled, [&, k, epochs, times](const acquire::Rows& r) {
                BoardCapture& me = *boards[k];
                if (!me.begun) {
                    SetStart(me.info, inst.Board(k));
                    me.info.instrument.startSkewNs = inst.StartSkewNs();
                    me.info.instrument.originNs = inst.OriginNs();
                    me.begun = true;
                }
                if (k != leader) {
                    for (double t : trigger.Take(k))
                        me.capture->Follow(acquire::SampleAt(times, r.round, t));
                    me.capture->Add(r, epochs);
                    if (!trigger.Closed() && SteadyNs() - leaderSeen.load() > gone) trigger.Close();
                    if (me.capture->Done() || (trigger.Drained(k) && !me.capture->Busy()))
                        me.done.store(true);
                    return;
                }
                leaderSeen.store(SteadyNs());
                const std::size_t before = me.capture->Events().size();
                me.capture->Add(r, epochs);
                double t[acquire::kSamplesPerBlock];
                for (std::size_t e = before; e < me.capture->Events().size(); ++e) {
                    const std::uint64_t s = me.capture->Events()[e].sample;
                    times(s / acquire::kSamplesPerBlock, t);
                    trigger.Post(t[s % acquire::kSamplesPerBlock]);
                }
                if (me.capture->Done()) {
                    trigger.Close();
                    me.done.store(true);
                }
            });
        acquire::Assembler* assembler = b.rows.get();
        hooks[k].sink = [assembler](const acquire::Block* blk, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) assembler->Add(blk[i]);
        };
        if (!a.quiet)
            hooks[k].notice = [k, &say](const std::string& line) {
                std::lock_guard<std::mutex> g(say);
                std::fprintf(stderr, "korvat: board %zu: %s\n", k + 1, line.c_str());
            };
        // Ctrl-C still ends the run through each session's interrupt.
        hooks[k].cancel = &b.done;
        hooks[k].stallSeconds = a.stall;
        hooks[k].reconnectSeconds = a.reconnect;
    }
    std::vector<acquire::BoardResult> results;
    try {
        results = inst.Record(acquire::Limits{}, hooks);
    } catch (...) {
        trigger.Close();
        throw;
    }
    trigger.Close();
    for (std::size_t k = 0; k < n; ++k) {
        boards[k]->rows->Finish(results[k].stats.rounds);
        boards[k]->capture->Finish();
    }
    watches.clear();
    inst.Disconnect();

    const TriggerCapture& lead = *boards[leader]->capture;
    if (!a.quiet) {
        std::printf("captured on board %zu (%s), channel %u, across %zu boards\n", leader + 1,
                    inst.Address(leader).c_str(), choice.channel, n);
        for (std::size_t k = 0; k < n; ++k) {
            std::printf("\nboard %zu of %zu: %s%s\n", k + 1, n, inst.Address(k).c_str(),
                        k == leader ? " (the trigger's)" : "");
            PrintCaptures(stdout, *boards[k]->capture, boards[k]->info, format, k != leader);
            if (boards[k]->capture->Skipped() > 0)
                std::printf("%" PRIu64 " %s not written: before the run or no longer held\n",
                            boards[k]->capture->Skipped(),
                            boards[k]->capture->Skipped() == 1 ? "window" : "windows");
        }
    }
    if (InterruptFlag().load() && lead.Files() == 0) return InterruptExitCode();
    if (lead.Files() == 0) return NoTrigger(lead, a.trigger.timeout);
    for (std::size_t k = 0; k < n; ++k)
        if (results[k].end == acquire::End::kStalled) {
            std::fprintf(stderr,
                         "korvat: error: board %zu (%s) stopped sending after %" PRIu64
                         " rounds; the others captured on\n",
                         k + 1, inst.Address(k).c_str(), results[k].stats.rounds);
            return kExitStalled;
        }
    for (std::size_t k = 0; k < n; ++k)
        if (boards[k]->capture->Files() < lead.Files()) {
            std::fprintf(stderr,
                         "korvat: error: board %zu wrote %zu of the %zu windows the trigger "
                         "captured\n",
                         k + 1, boards[k]->capture->Files(), lead.Files());
            return kExitStalled;
        }
    return kExitDone;
}

}  // namespace korvat::tool
