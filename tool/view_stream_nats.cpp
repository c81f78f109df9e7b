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
           a.channels == b.channels && a.labels == b.labels;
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
    // The labels of the channels shown, where the stream has them.
    if (m.labels.size() == m.channels.size())
        for (unsigned c : channels)
            s.labels.push_back(m.labels[static_cast<std::size_t>(
                std::find(m.channels.begin(), m.channels.end(), c) - m.channels.begin())]);
    s.channels = std::move(channels);
    return s;
}

// One view of a stream, from run to run: rounds pulled, ordered by run and
// offered to the page; the counts of every view a change of layout replaced.
class StreamView {
  public:
    StreamView(const StreamSourceArgs& from, const ViewOptions& o);
    // Until the first round of a run brings its metadata; then the view.
    void Open();
    // Pulls, shows and follows the runs until the time is up or Ctrl-C.
    void Run();
    // The closing line.
    void Summary() const;

  private:
    // Fetches what the stream has (up to timeoutMs); the number of messages.
    std::size_t Pump(int timeoutMs);
    void Show(const publish::RoundOrder::Round& r);
    void Flush();
    // Rounds are shown from the first one taken: a view that joins a run
    // late counts no loss for what came before it.
    void StartAt();
    // The end of a run, said once.
    void SayRunOver();
    // A later run goes on where the last one stopped; one with another
    // board, rate, range or channels starts the view anew on the same port.
    void NextRun();
    LiveView::Counts Counts() const;
    void Progress();

    const StreamSourceArgs& from_;
    const ViewOptions& o_;
    const std::atomic<bool>& interrupted_ = InterruptFlag();
    std::optional<publish::StreamReader> reader_;
    std::string stream_;
    publish::StreamRuns runs_;
    std::vector<publish::StreamMessage> batch_;
    publish::Meta meta_;
    std::unique_ptr<LiveView> view_;
    ProgressLine progress_{stderr};
    LiveView::Counts before_;  // of the views a change of layout replaced
    std::vector<acquire::Block> blocks_ = std::vector<acquire::Block>(256 + acquire::kChannels);
    std::size_t held_ = 0;
    std::int64_t offset_ = 0;      // shown round - published round, for the run shown
    std::uint64_t shownNext_ = 0;  // the shown round after the last one shown
    std::uint64_t rounds_ = 0, runsAfter_ = 0;
    bool endShown_ = false;
    Clock::time_point t0_, nextProgress_;
};

// Few rounds wait behind a missing one: the view is live.
publish::OrderRules LiveRules() {
    publish::OrderRules rules;
    rules.hold = 8;
    return rules;
}

StreamView::StreamView(const StreamSourceArgs& from, const ViewOptions& o)
    : from_(from), o_(o), runs_(LiveRules()) {
    OpenReader(ReaderFrom(from, o.timeout), &reader_);
    stream_ = reader_->Stream();
}

std::size_t StreamView::Pump(int timeoutMs) {
    batch_.clear();
    const std::size_t n = Guarded([&] { return reader_->Fetch(&batch_, 64, timeoutMs); });
    for (publish::StreamMessage& m : batch_) runs_.Add(m.seq, std::move(m.data));
    return n;
}

void StreamView::Open() {
    const auto waitUntil =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(o_.timeout * 1000));
    while (!runs_.HasRun()) {
        if (interrupted_.load())
            throw Failure("interrupted while waiting for a run on " + from_.subject);
        if (Clock::now() >= waitUntil)
            throw Failure(
                "no run on " + from_.subject + " in stream " + stream_ + " after " +
                std::to_string(static_cast<int>(o_.timeout)) + " s" +
                (runs_.Refused() ? " (messages refused: " + runs_.FirstRefusal() + ")" : ""));
        Pump(200);
    }
    meta_ = runs_.RunMeta();
    view_ =
        std::make_unique<LiveView>(o_.serve, SourceOf(meta_, Shown(o_.channels, meta_, stream_)));
    std::printf("view at %s (stream %s on %s: %s; %s)\n", view_->Url().c_str(), stream_.c_str(),
                reader_->Shown().c_str(), meta_.board.c_str(),
                o_.seconds > 0 ? "runs for the time given" : "Ctrl-C stops it");
    std::fflush(stdout);
    StartAt();
}

LiveView::Counts StreamView::Counts() const {
    const LiveView::Counts c = view_->GetCounts();
    return LiveView::Counts{before_.received + c.received, before_.lost + c.lost,
                            before_.dropped + c.dropped};
}

void StreamView::Flush() {
    view_->Offer(blocks_.data(), held_);
    held_ = 0;
}

void StreamView::StartAt() {
    offset_ = static_cast<std::int64_t>(shownNext_) -
              static_cast<std::int64_t>(runs_.Order().First().value_or(0));
}

void StreamView::Show(const publish::RoundOrder::Round& r) {
    if (!r.view) return;  // a lost round: the view counts the gap
    if (held_ + acquire::kChannels > blocks_.size()) Flush();
    const std::size_t n = r.view->Blocks(meta_.startTimeNs, &blocks_[held_]);
    const auto shown = static_cast<std::uint64_t>(static_cast<std::int64_t>(r.index) + offset_);
    for (std::size_t k = held_; k < held_ + n; ++k) blocks_[k].round = shown;
    held_ += n;
    shownNext_ = shown + 1;
    ++rounds_;
}

void StreamView::NextRun() {
    runs_.NextRun();
    const publish::Meta next = runs_.RunMeta();
    Flush();
    if (!SameLayout(meta_, next)) {
        ViewServe same = o_.serve;
        same.listen = view_->Listening();
        before_ = Counts();
        view_.reset();
        view_ = std::make_unique<LiveView>(same, SourceOf(next, Kept(o_.channels, next)));
        shownNext_ = 0;
        progress_.Done();
        std::printf("the stream's run changed (%s, %g S/s): the view at %s starts anew\n",
                    next.board.c_str(), next.sampleRate, view_->Url().c_str());
        std::fflush(stdout);
    }
    meta_ = next;
    StartAt();
    ++runsAfter_;
    endShown_ = false;
}

void StreamView::SayRunOver() {
    endShown_ = true;
    progress_.Done();
    if (runs_.EndedWithoutEnd())
        std::printf("the run on the stream ended without its end message; another run follows\n");
    else
        std::printf("the run on the stream ended after %llu rounds; the view waits for the next\n",
                    static_cast<unsigned long long>(runs_.Order().Next().value_or(0)));
    std::fflush(stdout);
    view_->Ended();
}

void StreamView::Progress() {
    if (o_.quiet || Clock::now() < nextProgress_) return;
    const LiveView::Counts c = Counts();
    acquire::Stats st;
    st.elapsed = std::chrono::duration<double>(Clock::now() - t0_).count();
    st.frames = c.received;
    st.lost = c.lost;
    progress_.Update(st);
    nextProgress_ += std::chrono::seconds(1);
}

void StreamView::Run() {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o_.seconds));
    t0_ = Clock::now();
    nextProgress_ = t0_;
    while (!interrupted_.load() && (o_.seconds <= 0 || Clock::now() < end)) {
        const bool quiet = Pump(100) == 0;
        publish::RoundOrder& order = runs_.Order();
        while (order.Due() && !interrupted_.load()) Show(order.Take());
        // After a quiet spell, or once another run took over, what came is shown.
        if (quiet || runs_.EndedWithoutEnd())
            while (order.Holding() && !interrupted_.load()) Show(order.Take());
        Flush();
        if (runs_.RunOver() && !endShown_) SayRunOver();
        if (runs_.RunOver() && runs_.NextWaiting()) NextRun();
        Progress();
    }
    progress_.Done();
}

void StreamView::Summary() const {
    const LiveView::Counts c = Counts();
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("viewed %.1f s of stream %s on %s: %llu rounds, %llu frames received, %llu lost",
                std::chrono::duration<double>(Clock::now() - t0_).count(), stream_.c_str(),
                reader_->Shown().c_str(), u(rounds_), u(c.received), u(c.lost));
    if (c.dropped) std::printf(", %llu not shown (the view was full)", u(c.dropped));
    if (runsAfter_) std::printf(", %llu later runs", u(runsAfter_));
    if (runs_.Unreadable()) std::printf(", %llu unreadable messages", u(runs_.Unreadable()));
    if (runs_.Refused())
        std::printf(", %llu refused (%s)", u(runs_.Refused()), runs_.FirstRefusal().c_str());
    if (runs_.OtherRunRounds())
        std::printf(", %llu rounds of other runs", u(runs_.OtherRunRounds()));
    if (runs_.StrangerEnds()) std::printf(", %llu stray end messages", u(runs_.StrangerEnds()));
    if (runs_.Unconfirmed()) std::printf(", %llu unconfirmed rounds", u(runs_.Unconfirmed()));
    std::printf("\n");
}

}  // namespace

int ViewStream(const StreamSourceArgs& from, const ViewOptions& o) {
    StreamView v(from, o);
    v.Open();
    v.Run();
    v.Summary();
    return 0;
}

}  // namespace korvat::tool
