#include "publish/round_order.h"

#include <algorithm>
#include <utility>

namespace korvat::publish {

RoundOrder::Fate RoundOrder::Add(std::uint64_t seq, std::vector<unsigned char>&& data,
                                 const std::function<bool(std::uint64_t)>& skip) {
    lastSeq_ = std::max(lastSeq_, seq);
    RoundView view;
    if (!DecodeRound(data.data(), data.size(), &view, nullptr)) {
        ++bad_;
        return Fate::kUnreadable;
    }
    const std::uint64_t r = view.header.round;
    if (view.header.flags & kFlagEnd) {
        end_ = r;
        if (!next_) next_ = first_ = r;
        return Fate::kEnd;
    }
    if (!next_) next_ = first_ = r;
    if (r < *next_) {
        ++late_;
        return Fate::kLate;
    }
    if (skip && skip(r)) {
        ++skipped_;
        return Fate::kSkipped;
    }
    held_[r] = Held{seq, std::move(data)};
    return Fate::kHeld;
}

bool RoundOrder::Due() const {
    if (!next_ || Ended()) return false;
    return held_.count(*next_) > 0 || held_.size() > hold_ || end_.has_value();
}

std::uint64_t RoundOrder::FirstHeldSeq() const {
    std::uint64_t seq = lastSeq_ + 1;
    for (const auto& [round, h] : held_) seq = std::min(seq, h.seq);
    return seq;
}

RoundOrder::Round RoundOrder::Take() {
    Round out;
    out.index = *next_;
    out.seq = lastSeq_ + 1;
    ++*next_;
    const auto it = held_.find(out.index);
    if (it == held_.end()) return out;
    out.seq = it->second.seq;
    current_ = std::move(it->second.data);
    held_.erase(it);
    if (!DecodeRound(current_.data(), current_.size(), &view_, nullptr)) return out;
    out.view = &view_;
    if (lastEpoch_ && view_.header.epoch > *lastEpoch_) {
        acquire::Epoch e;
        e.firstRound = out.index;
        e.countBefore = lastCount_;
        e.countAfter = view_.header.pkgCnt;
        e.hostTimeNs = view_.header.receiveTimeNs;
        epochs_.push_back(e);
    }
    lastEpoch_ = view_.header.epoch;
    lastCount_ = view_.header.pkgCnt;
    return out;
}

}  // namespace korvat::publish
