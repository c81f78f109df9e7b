/*
 * Files blocks that arrive out of order into a fixed ring of round slots and hands the rounds out
 * strictly in ascending order. Add stores a block's samples in its slot, then calls EmitNext while
 * the oldest round is complete, or earlier when a newer round needs the room; Finish flushes the
 * rest. next_ and seen_ bound the pending rounds, which never span more than the ring.
 */
#include "acquire/assembler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvat::acquire {

// All buffers get their size here, so Add and EmitNext never resize them. A window of 0 becomes 1,
// since Slot divides by the slot count.
Assembler::Assembler(std::vector<unsigned> channels, Emit emit, std::size_t window)
    : channels_(std::move(channels)),
      column_(kChannels, -1),
      emit_(std::move(emit)),
      slots_(std::max<std::size_t>(window, 1)) {
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const unsigned c = channels_[k];
        // The range test comes first because c - 1 would wrap for channel 0. A column already set
        // means the channel was listed twice.
        if (c < 1 || c > kChannels || column_[c - 1] >= 0)
            throw std::invalid_argument("channels must be distinct, 1 to 32");
        column_[c - 1] = static_cast<int>(k);
    }
    for (auto& s : slots_) {
        s.values.resize(kSamplesPerBlock * channels_.size());
        s.have.resize(channels_.size());
        s.times.resize(channels_.size());
    }
}

// With 64 slots, rounds 3 and 67 share slot 3, so a slot's contents mean nothing until used and
// round are checked.
Assembler::Pending& Assembler::Slot(std::uint64_t round) {
    return slots_[round % slots_.size()];
}

namespace {
// Samples, times and counts stay stale on purpose; have and haveCount decide whether they are
// read.
void Clear(std::uint64_t round, bool& used, std::uint64_t& at, std::size_t& count,
           std::vector<std::uint8_t>& have, bool& haveCount, bool& fromChannel1,
           std::uint32_t& epoch) {
    used = true;
    at = round;
    count = 0;
    std::fill(have.begin(), have.end(), 0);
    haveCount = fromChannel1 = false;
    epoch = 0;
}
}  // namespace

void Assembler::Add(const Block& block) {
    if (block.channel < 1 || block.channel > kChannels) return;
    const int col = column_[block.channel - 1];
    // Channel 1 gives its round's count and timer mark even when not a column.
    if (col < 0 && block.channel != 1) return;
    if (block.round < next_) {
        if (col >= 0) ++late_;
        return;
    }
    // Make room: rounds a window behind this one are handed out as they are.
    while (block.round >= next_ + slots_.size()) EmitNext();
    seen_ = std::max(seen_, block.round + 1);
    Pending& p = Slot(block.round);
    // The loop above has brought the round inside the window, so a slot in use can only hold this
    // same round.
    if (!p.used)
        Clear(block.round, p.used, p.round, p.count, p.have, p.haveCount, p.fromChannel1, p.epoch);
    // Another channel's count serves only until channel 1's block comes, which then replaces it.
    if (block.channel == 1 || !p.haveCount) {
        p.pkgCnt = block.pkgCnt;
        p.timerMark = block.timerMark;
        p.haveCount = true;
        p.fromChannel1 = block.channel == 1;
    }
    p.epoch = std::max(p.epoch, block.epoch);
    if (col < 0) return;
    if (p.have[col]) {
        ++late_;  // a second block for the same place
        return;
    }
    p.have[col] = 1;
    p.times[col] = block.receiveTimeNs;
    ++p.count;
    const std::size_t cols = channels_.size();
    // With 3 columns, sample 2 of column 1 lands at 2 * 3 + 1 = 7.
    for (unsigned s = 0; s < kSamplesPerBlock; ++s) p.values[s * cols + col] = block.volts[s];
    // One block can release several rounds: if round 5 was complete while 4 still lacked a block,
    // filling 4 hands out both.
    while (next_ < seen_ && Slot(next_).used && Slot(next_).round == next_ &&
           Slot(next_).count == cols)
        EmitNext();
}

void Assembler::EmitNext() {
    Pending& p = Slot(next_);
    const std::size_t cols = channels_.size();
    if (!p.used || p.round != next_) {
        // Nothing of this round came at all.
        Clear(next_, p.used, p.round, p.count, p.have, p.haveCount, p.fromChannel1, p.epoch);
    }
    Rows rows;
    for (std::size_t c = 0; c < cols; ++c)
        if (!p.have[c]) {
            for (unsigned s = 0; s < kSamplesPerBlock; ++s)
                p.values[s * cols + c] = std::numeric_limits<float>::quiet_NaN();
            p.times[c] = 0;
            // Channels are distinct and at most 32, so the shift stays below 32.
            rows.missingMask |= std::uint32_t{1} << c;
        }
    rows.round = next_;
    rows.columns = cols;
    // The pointers lead into the slot, which a later round reuses: a receiver that keeps the rows
    // must copy them during the call.
    rows.values = p.values.data();
    rows.missingBlocks = cols - p.count;
    rows.receiveTimeNs = p.times.data();
    rows.haveCount = p.haveCount;
    rows.fromChannel1 = p.fromChannel1;
    rows.pkgCnt = p.haveCount ? p.pkgCnt : 0;
    rows.timerMark = p.haveCount ? p.timerMark : 0;
    // A round with no block keeps the epoch before it.
    rows.epoch = p.haveCount ? std::max(p.epoch, lastEpoch_) : lastEpoch_;
    // Compared before lastEpoch_ moves on, otherwise no round would ever begin an epoch.
    rows.epochBegins = rows.epoch > lastEpoch_;
    lastEpoch_ = rows.epoch;
    if (emit_) emit_(rows);
    p.used = false;
    ++next_;
}

// With round 8 next and rounds = 10, rounds 8 and 9 go out even if no block of 9 came.
void Assembler::Finish(std::uint64_t rounds) {
    seen_ = std::max(seen_, rounds);
    while (next_ < seen_) EmitNext();
}

}  // namespace korvat::acquire
