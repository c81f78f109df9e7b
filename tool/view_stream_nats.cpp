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
#include "publish/stream_runs.h"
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
    OpenReader(ro, &reader);
    const std::string& stream = reader->Stream();
    // Few rounds wait behind a missing one: the view is live.
    publish::OrderRules rules;
    rules.hold = 8;
    publish::StreamRuns runs(rules);
    std::vector<publish::StreamMessage> batch;
    auto pump = [&](int timeoutMs) {
        batch.clear();
        const std::size_t n = Guarded([&] { return reader->Fetch(&batch, 64, timeoutMs); });
        for (publish::StreamMessage& m : batch) runs.Add(m.seq, std::move(m.data));
        return n;
    };
    // The first round of a run brings its metadata.
    const auto waitUntil =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(o.timeout * 1000));
    while (!runs.HasRun()) {
        if (interrupted.load())
            throw Failure("interrupted while waiting for a run on " + from.subject);
        if (Clock::now() >= waitUntil)
            throw Failure(
                "no run on " + from.subject + " in stream " + stream + " after " +
                std::to_string(static_cast<int>(o.timeout)) + " s" +
                (runs.Refused() ? " (messages refused: " + runs.FirstRefusal() + ")" : ""));
        pump(200);
    }
    publish::Meta meta = runs.RunMeta();
    auto view =
        std::make_unique<LiveView>(o.serve, SourceOf(meta, Shown(o.channels, meta, stream)));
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
    std::vector<acquire::Block> blocks(256 + acquire::kChannels);
    std::size_t held = 0;
    auto flush = [&] {
        view->Offer(blocks.data(), held);
        held = 0;
    };

    // Rounds are shown from the first one taken: a view that joins a run
    // late counts no loss for what came before it.
    std::int64_t offset = 0;      // shown round - published round, for the run shown
    std::uint64_t shownNext = 0;  // the shown round after the last one shown
    auto startAt = [&] {
        offset = static_cast<std::int64_t>(shownNext) -
                 static_cast<std::int64_t>(runs.Order().First().value_or(0));
    };
    startAt();
    std::uint64_t rounds = 0, runsAfter = 0;
    bool endShown = false;
    auto show = [&](const publish::RoundOrder::Round& r) {
        if (!r.view) return;  // a lost round: the view counts the gap
        if (held + acquire::kChannels > blocks.size()) flush();
        const std::size_t n = r.view->Blocks(meta.startTimeNs, &blocks[held]);
        const auto shown = static_cast<std::uint64_t>(static_cast<std::int64_t>(r.index) + offset);
        for (std::size_t k = held; k < held + n; ++k) blocks[k].round = shown;
        held += n;
        shownNext = shown + 1;
        ++rounds;
    };
    // A later run goes on where the last one stopped; one with another
    // board, rate, range or channels starts the view anew on the same port.
    auto nextRun = [&] {
        runs.NextRun();
        const publish::Meta next = runs.RunMeta();
        flush();
        if (!SameLayout(meta, next)) {
            ViewServe same = o.serve;
            same.listen = view->Listening();
            before = counts();
            view.reset();
            view = std::make_unique<LiveView>(same, SourceOf(next, Kept(o.channels, next)));
            shownNext = 0;
            progress.Done();
            std::printf("the stream's run changed (%s, %g S/s): the view at %s starts anew\n",
                        next.board.c_str(), next.sampleRate, view->Url().c_str());
            std::fflush(stdout);
        }
        meta = next;
        startAt();
        ++runsAfter;
        endShown = false;
    };

    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.seconds));
    const auto t0 = Clock::now();
    auto nextProgress = t0;
    while (!interrupted.load() && (o.seconds <= 0 || Clock::now() < end)) {
        const bool quiet = pump(100) == 0;
        publish::RoundOrder& order = runs.Order();
        while (order.Due() && !interrupted.load()) show(order.Take());
        // After a quiet spell, or once another run took over, what came is shown.
        if (quiet || runs.EndedWithoutEnd())
            while (order.Holding() && !interrupted.load()) show(order.Take());
        flush();
        if (runs.RunOver() && !endShown) {
            endShown = true;
            progress.Done();
            if (runs.EndedWithoutEnd())
                std::printf(
                    "the run on the stream ended without its end message; another "
                    "run follows\n");
            else
                std::printf(
                    "the run on the stream ended after %llu rounds; the view waits for "
                    "the next\n",
                    static_cast<unsigned long long>(order.Next().value_or(0)));
            std::fflush(stdout);
            view->Ended();
        }
        if (runs.RunOver() && runs.NextWaiting()) nextRun();
        if (!o.quiet && Clock::now() >= nextProgress) {
            const LiveView::Counts c = counts();
            acquire::Stats st;
            st.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            st.frames = c.received;
            st.lost = c.lost;
            progress.Update(st);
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
    if (runsAfter) std::printf(", %llu later runs", u(runsAfter));
    if (runs.Unreadable()) std::printf(", %llu unreadable messages", u(runs.Unreadable()));
    if (runs.Refused())
        std::printf(", %llu refused (%s)", u(runs.Refused()), runs.FirstRefusal().c_str());
    if (runs.OtherRunRounds()) std::printf(", %llu rounds of other runs", u(runs.OtherRunRounds()));
    if (runs.StrangerEnds()) std::printf(", %llu stray end messages", u(runs.StrangerEnds()));
    if (runs.Unconfirmed()) std::printf(", %llu unconfirmed rounds", u(runs.Unconfirmed()));
    std::printf("\n");
    return 0;
}

}  // namespace korvat::tool
