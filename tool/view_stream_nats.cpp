// korvat view --from: the live view of a published stream. Rounds are
// pulled as they come and offered to the view, which never waits (what the
// page cannot take is dropped and counted there). Rounds are shown from the
// first one taken, so a view that joins a run late counts no loss for what
// came before it; a later run of the same acquisition goes on where the last
// one stopped, and one with another board, rate, range or channels starts
// the view anew on the same port.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "publish/round_message.h"
#include "publish/stream_reader.h"
#include "tool/args.h"
#include "tool/interrupt.h"
#include "tool/live_view.h"
#include "tool/nats_args.h"
#include "tool/report.h"

namespace korvat::tool {

namespace {

using Clock = std::chrono::steady_clock;

bool SameLayout(const publish::Meta& a, const publish::Meta& b) {
    return a.board == b.board && a.simulated == b.simulated && a.sampleRate == b.sampleRate &&
           a.rangeCode == b.rangeCode && a.rangeLow == b.rangeLow && a.rangeHigh == b.rangeHigh &&
           a.channels == b.channels;
}

std::string List(const std::vector<unsigned>& channels) {
    std::string s;
    for (unsigned c : channels) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// The channels shown: those asked for ("all": the stream's), each of which
// the stream must hold.
std::vector<unsigned> Shown(const std::string& asked, const publish::Meta& m,
                            const std::string& stream) {
    if (asked.empty() || asked == "all") return m.channels;
    std::vector<unsigned> out = ParseChannels(asked);
    for (unsigned c : out)
        if (std::find(m.channels.begin(), m.channels.end(), c) == m.channels.end())
            throw UsageError("channel " + std::to_string(c) + " is not in stream " + stream +
                             ", which holds channels " + List(m.channels));
    return out;
}

// On a later run: the channels asked for that it holds, else all of its own.
std::vector<unsigned> Kept(const std::string& asked, const publish::Meta& m) {
    if (asked.empty() || asked == "all") return m.channels;
    std::vector<unsigned> out;
    for (unsigned c : ParseChannels(asked))
        if (std::find(m.channels.begin(), m.channels.end(), c) != m.channels.end())
            out.push_back(c);
    return out.empty() ? m.channels : out;
}

ViewSource SourceOf(const publish::Meta& m, std::vector<unsigned> channels) {
    ViewSource s;
    s.board = m.board;
    s.simulated = m.simulated;
    s.rangeCode = m.rangeCode;
    s.rangeLow = m.rangeLow;
    s.rangeHigh = m.rangeHigh;
    s.sampleRate = m.sampleRate;
    s.channels = std::move(channels);
    return s;
}

}  // namespace

int ViewStream(const StreamSourceArgs& from, const ViewOptions& o) {
    const publish::ReaderOptions ro = ReaderFrom(from, o.timeout);
    const std::atomic<bool>& interrupted = InterruptFlag();
    std::optional<publish::StreamReader> reader;
    publish::Meta meta = OpenStream(ro, &reader);
    const std::string& stream = reader->Stream();
    auto view = std::make_unique<LiveView>(o.listen, o.maxClients,
                                           SourceOf(meta, Shown(o.channels, meta, stream)));
    std::printf("view at %s (stream %s on %s: %s; %s)\n", view->Url().c_str(), stream.c_str(),
                reader->Shown().c_str(), meta.board.c_str(),
                o.seconds > 0 ? "runs for the time given" : "Ctrl-C stops it");
    std::fflush(stdout);

    ProgressLine progress(stderr);
    LiveView::Counts before;  // of the views a change of layout replaced
    auto counts = [&] {
        const LiveView::Counts c = view->GetCounts();
        return LiveView::Counts{before.received + c.received, before.lost + c.lost,
                                before.dropped + c.dropped};
    };
    std::vector<publish::StreamMessage> batch;
    std::vector<acquire::Block> blocks(256 + acquire::kChannels);
    std::size_t held = 0;
    auto flush = [&] {
        view->Offer(blocks.data(), held);
        held = 0;
    };

    bool started = false, ended = false;
    std::uint64_t newest = 0;         // the newest round of the run, as published
    std::uint64_t checkedAt = ~0ULL;  // newest when a round behind it was last looked into
    std::int64_t offset = 0;          // shown round - published round
    std::int64_t shownNewest = -1;
    std::uint64_t rounds = 0, unreadable = 0, runs = 0;
    // A round behind the newest is a resend, or the first of a new run: the
    // metadata tells, once per such burst.
    auto newRun = [&](std::uint64_t r) {
        const bool going = started && !ended;
        if (going && (r >= newest || checkedAt == newest)) return false;
        checkedAt = newest;
        // The first round taken may begin a run after the one whose
        // metadata was read at the start.
        const publish::Meta next = Guarded([&] { return reader->WaitMeta(); });
        if (going && next.startTimeNs == meta.startTimeNs) return false;
        flush();
        if (!SameLayout(meta, next)) {
            const std::string listen = view->Listening();
            before = counts();
            view.reset();
            view = std::make_unique<LiveView>(listen, o.maxClients,
                                              SourceOf(next, Kept(o.channels, next)));
            shownNewest = -1;
            progress.Done();
            std::printf("the stream's run changed (%s, %g S/s): the view at %s starts anew\n",
                        next.board.c_str(), next.sampleRate, view->Url().c_str());
            std::fflush(stdout);
        }
        meta = next;
        if (started) ++runs;
        return true;
    };

    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.seconds));
    const auto t0 = Clock::now();
    auto nextProgress = t0;
    while (!interrupted.load() && (o.seconds <= 0 || Clock::now() < end)) {
        batch.clear();
        reader->Fetch(&batch, 64, 100);
        for (const publish::StreamMessage& m : batch) {
            publish::RoundView v;
            if (!publish::DecodeRound(m.data.data(), m.data.size(), &v, nullptr)) {
                ++unreadable;
                continue;
            }
            const std::uint64_t r = v.header.round;
            if (v.header.flags & publish::kFlagEnd) {
                if (started && !ended) {
                    progress.Done();
                    std::printf(
                        "the run on the stream ended after %llu rounds; the view waits "
                        "for the next\n",
                        static_cast<unsigned long long>(r));
                    std::fflush(stdout);
                }
                ended = started;
                flush();
                view->Ended();
                continue;
            }
            if (newRun(r)) {
                offset = shownNewest + 1 - static_cast<std::int64_t>(r);
                newest = r;
                started = true;
                ended = false;
            }
            newest = std::max(newest, r);
            const std::int64_t shown = static_cast<std::int64_t>(r) + offset;
            shownNewest = std::max(shownNewest, shown);
            if (held + acquire::kChannels > blocks.size()) flush();
            const std::size_t n = v.Blocks(meta.startTimeNs, &blocks[held]);
            for (std::size_t k = held; k < held + n; ++k)
                blocks[k].round = static_cast<std::uint64_t>(shown);
            held += n;
            ++rounds;
        }
        flush();
        if (!o.quiet && Clock::now() >= nextProgress) {
            const LiveView::Counts c = counts();
            acquire::Stats s;
            s.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            s.frames = c.received;
            s.lost = c.lost;
            progress.Update(s);
            nextProgress += std::chrono::seconds(1);
        }
    }
    progress.Done();
    const LiveView::Counts c = counts();
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("viewed %.1f s of stream %s on %s: %llu rounds, %llu frames received, %llu lost",
                std::chrono::duration<double>(Clock::now() - t0).count(), stream.c_str(),
                reader->Shown().c_str(), u(rounds), u(c.received), u(c.lost));
    if (c.dropped) std::printf(", %llu not shown (the view was full)", u(c.dropped));
    if (runs) std::printf(", %llu later runs", u(runs));
    if (unreadable) std::printf(", %llu unreadable messages", u(unreadable));
    std::printf("\n");
    return 0;
}

}  // namespace korvat::tool
