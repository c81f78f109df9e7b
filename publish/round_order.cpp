#include "publish/round_order.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace korvat::publish {

bool RoundOrder::TimeAllows(std::int64_t fromNs, std::int64_t toNs, std::uint64_t skipped) const {
    const std::int64_t now = rules_.now ? rules_.now()
                                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
    toNs = std::min(toNs, now + rules_.aheadNs);
    if (!(roundsPerSecond_ > 0) || fromNs <= 0 || toNs < fromNs) return false;
    const double allowed =
        static_cast<double>(toNs - fromNs) * 1e-9 * roundsPerSecond_ * rules_.timeFactor +
        static_cast<double>(rules_.slackRounds);
    return static_cast<double>(skipped) <= allowed;
}

void RoundOrder::Accept(std::uint64_t round, std::int64_t timeNs, Held&& h) {
    if (!newest_ || round > *newest_) {
        newest_ = round;
        // Never earlier: a round said to come long ago would widen the pace.
        newestNs_ = std::max(newestNs_, timeNs);
    }
    ++received_;
    held_[round] = std::move(h);
}

RoundOrder::Fate RoundOrder::Add(std::uint64_t seq, std::vector<unsigned char>&& data,
                                 const std::function<bool(std::uint64_t)>& skip) {
    lastSeq_ = std::max(lastSeq_, seq);
    RoundView view;
    if (!DecodeRound(data.data(), data.size(), &view, nullptr)) {
        ++bad_;
        return Fate::kUnreadable;
    }
    const std::uint64_t r = view.header.round;
    const std::int64_t t = view.header.receiveTimeNs;
    if (view.header.flags & kFlagEnd) {
        if (!next_) {
            // Nothing of the run was read: its end is all there is.
            end_ = r;
            next_ = first_ = r;
            return Fate::kEnd;
        }
        // The run's count covers every round seen, and no more than its
        // pace allows after the newest; a second end must say the same.
        const std::uint64_t seen = std::max(*next_, newest_ ? *newest_ + 1 : 0);
        const bool fits =
            r >= seen && (r - seen <= rules_.maxStep || TimeAllows(newestNs_, t, r - seen));
        if (!fits || (end_ && *end_ != r)) {
            ++strangerEnds_;
            return Fate::kStrangerEnd;
        }
        end_ = r;
        return Fate::kEnd;
    }
    if (!next_) next_ = first_ = r;
    if (r < *next_ || (end_ && r >= *end_)) {
        ++late_;
        return Fate::kLate;
    }
    if (skip && skip(r)) {
        ++skipped_;
        return Fate::kSkipped;
    }
    if (!newest_ || r <= *newest_ + rules_.maxStep) {
        Accept(r, t, Held{seq, std::move(data)});
        return Fate::kHeld;
    }
    // Far ahead: one after the last waiting one, or a new start of the wait.
    if (pending_.empty() || r != pending_.back().first + 1) {
        unconfirmed_ += pending_.size();
        pending_.clear();
        pendingNs_ = t;
    }
    pending_.emplace_back(r, Held{seq, std::move(data)});
    if (pending_.size() <= rules_.confirmRounds) return Fate::kUnconfirmed;
    if (!TimeAllows(newestNs_, pendingNs_, pending_.front().first - *newest_ - 1)) {
        unconfirmed_ += pending_.size();
        pending_.clear();
        return Fate::kUnconfirmed;
    }
    for (auto& [round, h] : pending_) {
        RoundView v;
        DecodeRound(h.data.data(), h.data.size(), &v, nullptr);
        Accept(round, v.header.receiveTimeNs, std::move(h));
    }
    pending_.clear();
    return Fate::kHeld;
}

bool RoundOrder::Due() const {
    if (!next_ || Ended()) return false;
    return held_.count(*next_) > 0 || held_.size() > rules_.hold || end_.has_value();
}

std::uint64_t RoundOrder::FirstHeldSeq() const {
    std::uint64_t seq = lastSeq_ + 1;
    for (const auto& [round, h] : held_) seq = std::min(seq, h.seq);
    for (const auto& [round, h] : pending_) seq = std::min(seq, h.seq);
    return seq;
}

RoundOrder::Round RoundOrder::Take() {
    Round out;
    out.index = *next_;
    out.seq = lastSeq_ + 1;
    ++*next_;
    Seen seen{out.index, 0, 0, false};
    const auto it = held_.find(out.index);
    if (it != held_.end()) {
        out.seq = it->second.seq;
        current_ = std::move(it->second.data);
        held_.erase(it);
        // Decoded again because the view must point into current_, which keeps the bytes alive
        // after the map entry is gone.
        if (DecodeRound(current_.data(), current_.size(), &view_, nullptr)) out.view = &view_;
    }
    if (out.view) {
        const RoundHeader& h = view_.header;
        seen = Seen{out.index, h.pkgCnt, h.receiveTimeNs, (h.flags & kFlagHaveCount) != 0};
    }
    if (history_.size() == kHistory) history_.pop_front();
    history_.push_back(seen);
    // Must follow the push_back: NoteEpoch takes the last history entry to be this round.
    if (out.view) NoteEpoch(seen, view_.header.epoch);
    return out;
}

void RoundOrder::NoteEpoch(const Seen& now, std::uint32_t epoch) {
    if (!lastEpoch_) epochStart_ = now.round;
    if (lastEpoch_ && epoch > *lastEpoch_) {
        // Back from this round while the count steps by one, to where it
        // broke: the epoch's first round. No break seen (a count that went
        // on across a reconnect): it begins here.
        std::size_t start = history_.size() - 1;
        if (now.known) {
            for (std::size_t k = start; k > 0 && history_[k - 1].round >= epochStart_; --k) {
                const Seen& cur = history_[k];
                const Seen& prev = history_[k - 1];
                // If rounds 102 to 105 count 900, 2, 3, 4 and the epoch rises at 105, the walk
                // stops at 103: firstRound 103, countAfter 2, countBefore 900.
                if (!prev.known || prev.count + 1 != cur.count) {
                    start = k;
                    break;
                }
            }
        }
        const Seen& first = history_[start];
        acquire::Epoch e;
        e.firstRound = first.round;
        e.countAfter = first.count;
        e.hostTimeNs = first.receiveTimeNs;
        e.countBefore = lastCount_;
        for (std::size_t k = start; k > 0; --k)
            if (history_[k - 1].known) {
                e.countBefore = history_[k - 1].count;
                break;
            }
        epochs_.push_back(e);
        epochStart_ = e.firstRound;
    }
    lastEpoch_ = epoch;
    lastCount_ = now.count;
}

}  // namespace korvat::publish
