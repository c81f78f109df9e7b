#include "publish/stream_runs.h"

#include <algorithm>
#include <utility>

namespace korvat::publish {

namespace {

// Runs that may come next, kept apart at once; runs remembered as read.
constexpr std::size_t kMaxWaiting = 4;
constexpr std::size_t kMaxOver = 64;
constexpr std::size_t kMaxInterleaved = 4;
// Rounds a waiting run may hold: more than it sends in the take-over time
// at the top rate (400), less than a hostile one could pile up without end.
constexpr std::uint64_t kMaxWaitingRounds = 1024;

std::uint32_t MaskOf(const std::vector<unsigned>& channels) {
    std::uint32_t m = 0;
    for (unsigned c : channels) m |= 1u << (c - 1);
    return m;
}

}  // namespace

struct StreamRuns::Run {
    Run(const RunId& i, Meta m, std::string_view text, const OrderRules& rules)
        : id(i), meta(std::move(m)), metaText(text), order(rules) {
        order.SetRoundsPerSecond(meta.sampleRate / acquire::kSamplesPerBlock);
    }
    RunId id;
    Meta meta;
    std::string metaText;
    RoundOrder order;
    // Rounds that came while the current run sent none, and their span.
    std::uint64_t alone = 0;
    std::int64_t aloneFirstNs = 0, aloneLastNs = 0;
};

StreamRuns::StreamRuns(const OrderRules& rules) : rules_(rules) {}
StreamRuns::~StreamRuns() = default;

const Meta& StreamRuns::RunMeta() const {
    return current_->meta;
}
RoundOrder& StreamRuns::Order() {
    return current_->order;
}
const RoundOrder& StreamRuns::Order() const {
    return current_->order;
}

bool StreamRuns::RunOver() const {
    if (!current_) return false;
    return current_->order.Ended() || (superseded_ && !current_->order.Holding());
}

StreamRuns::Run* StreamRuns::Find(const RunId& id) {
    if (current_ && current_->id == id) return current_.get();
    if (next_ && next_->id == id) return next_.get();
    for (auto& w : waiting_)
        if (w->id == id) return w.get();
    return nullptr;
}

bool StreamRuns::Check(const RoundView& v, Run* known, Meta* meta, std::string* why) {
    const RoundHeader& h = v.header;
    if (known && h.meta == known->metaText) {
        *meta = known->meta;
    } else {
        if (known) {
            *why = "a round's metadata differ from its run's";
            return false;
        }
        if (!DecodeMeta(h.meta, meta, why)) return false;
    }
    if (meta->runId != RunIdHex(h.runId)) {
        *why = "a round's run id differs from its metadata's";
        return false;
    }
    if (h.board != meta->board || h.sampleRate != meta->sampleRate ||
        h.rangeCode != meta->rangeCode || h.channelMask != MaskOf(meta->channels) ||
        h.receiveTimeNs < 0) {
        *why = "a round's fields differ from its metadata";
        return false;
    }
    return true;
}

void StreamRuns::Refuse(const std::string& why) {
    if (refused_++ == 0) firstRefusal_ = why;
}

void StreamRuns::NoteInterleaved(const std::string& id) {
    if (interleaved_.size() < kMaxInterleaved &&
        std::find(interleaved_.begin(), interleaved_.end(), id) == interleaved_.end())
        interleaved_.push_back(id);
}

void StreamRuns::Drop(std::unique_ptr<Run>& run) {
    otherRun_ += run->order.Received();
    run.reset();
}

StreamRuns::Fate StreamRuns::Add(std::uint64_t seq, std::vector<unsigned char>&& data,
                                 const std::function<bool(std::uint64_t)>& skip) {
    RoundView v;
    if (!DecodeRound(data.data(), data.size(), &v, nullptr)) {
        ++unreadable_;
        return Fate::kUnreadable;
    }
    Run* run = Find(v.header.runId);
    Meta meta;
    std::string why;
    if (!Check(v, run, &meta, &why)) {
        Refuse(why);
        return Fate::kRefused;
    }
    const bool end = (v.header.flags & kFlagEnd) != 0;
    const std::int64_t t = v.header.receiveTimeNs;
    if (!run && std::find(over_.begin(), over_.end(), v.header.runId) != over_.end()) {
        if (!end) ++otherRun_;
        return Fate::kOtherRun;
    }
    if (!current_) {
        // An end before any round: of a run before this reader began.
        if (end) return Fate::kOtherRun;
        current_ = std::make_unique<Run>(v.header.runId, std::move(meta), v.header.meta, rules_);
        run = current_.get();
    }
    if (run == current_.get()) {
        if (superseded_) {
            if (!end) ++otherRun_;
            return Fate::kOtherRun;
        }
        const RoundOrder::Fate f = current_->order.Add(seq, std::move(data), skip);
        if (!end) {
            // The current run is alive: the others' rounds are another publisher's.
            for (auto& w : waiting_) {
                if (w->alone == 0) continue;
                NoteInterleaved(w->meta.runId);
                Drop(w);
            }
            waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), nullptr), waiting_.end());
        }
        if (f == RoundOrder::Fate::kStrangerEnd) return Fate::kStrangerEnd;
        if (f == RoundOrder::Fate::kEnd && !next_) {
            // What waits comes next; the first of them, if several.
            for (auto& w : waiting_)
                if (!next_ && w->alone > 0) next_ = std::move(w);
            for (auto& w : waiting_)
                if (w) Drop(w);
            waiting_.clear();
        }
        return f == RoundOrder::Fate::kHeld || f == RoundOrder::Fate::kEnd ? Fate::kTaken
                                                                           : Fate::kDropped;
    }
    if (run && run == next_.get()) {
        const RoundOrder::Fate f = next_->order.Add(seq, std::move(data));
        return f == RoundOrder::Fate::kStrangerEnd ? Fate::kStrangerEnd : Fate::kWaiting;
    }
    if (!run) {
        // The end of a run that sent no round here is nobody's.
        if (end) {
            ++strangerEnds_;
            return Fate::kStrangerEnd;
        }
        if (waiting_.size() >= kMaxWaiting || next_) {
            ++otherRun_;
            return Fate::kOtherRun;
        }
        // meta was moved above only where current_ was made, and that path returned.
        // NOLINTBEGIN(bugprone-use-after-move)
        waiting_.push_back(
            std::make_unique<Run>(v.header.runId, std::move(meta), v.header.meta, rules_));
        // NOLINTEND(bugprone-use-after-move)
        run = waiting_.back().get();
    }
    const RoundOrder::Fate f = run->order.Add(seq, std::move(data));
    if (f == RoundOrder::Fate::kStrangerEnd) return Fate::kStrangerEnd;
    if (f == RoundOrder::Fate::kHeld) {
        if (run->alone++ == 0) run->aloneFirstNs = t;
        run->aloneLastNs = std::max(run->aloneLastNs, t);
    }
    if (run->order.Received() > kMaxWaitingRounds) {
        // Never taking over in its own time: not a run that comes next.
        for (auto& w : waiting_) {
            if (w.get() != run) continue;
            over_.push_back(w->id);
            if (over_.size() > kMaxOver) over_.pop_front();
            Drop(w);
        }
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), nullptr), waiting_.end());
        return Fate::kOtherRun;
    }
    const bool alone = run->alone >= kTakeOverRounds && run->aloneFirstNs > 0 &&
                       run->aloneLastNs - run->aloneFirstNs >= kTakeOverNs;
    if (current_->order.EndKnown() || alone || run->order.EndKnown()) {
        superseded_ = !current_->order.EndKnown();
        for (auto& w : waiting_) {
            if (w.get() == run)
                next_ = std::move(w);
            else
                Drop(w);
        }
        waiting_.clear();
    }
    return Fate::kWaiting;
}

void StreamRuns::NextRun() {
    if (current_) {
        const RoundOrder& o = current_->order;
        late_ += o.Late();
        unconfirmed_ += o.Unconfirmed();
        skipped_ += o.Skipped();
        strangerEnds_ += o.StrangerEnds();
        over_.push_back(current_->id);
        if (over_.size() > kMaxOver) over_.pop_front();
    }
    current_ = std::move(next_);
    superseded_ = false;
}

std::uint64_t StreamRuns::StrangerEnds() const {
    return strangerEnds_ + (current_ ? current_->order.StrangerEnds() : 0);
}
std::uint64_t StreamRuns::Late() const {
    return late_ + (current_ ? current_->order.Late() : 0);
}
std::uint64_t StreamRuns::Unconfirmed() const {
    return unconfirmed_ + (current_ ? current_->order.Unconfirmed() : 0);
}
std::uint64_t StreamRuns::Skipped() const {
    return skipped_ + (current_ ? current_->order.Skipped() : 0);
}

}  // namespace korvat::publish
