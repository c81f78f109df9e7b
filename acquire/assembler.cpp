#include "acquire/assembler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvat::acquire {

Assembler::Assembler(std::vector<unsigned> channels, Emit emit, std::size_t window)
    : channels_(std::move(channels)),
      column_(kChannels, -1),
      emit_(std::move(emit)),
      slots_(std::max<std::size_t>(window, 1)) {
    for (std::size_t k = 0; k < channels_.size(); ++k) {
        const unsigned c = channels_[k];
        if (c < 1 || c > kChannels || column_[c - 1] >= 0)
            throw std::invalid_argument("channels must be distinct, 1 to 32");
        column_[c - 1] = static_cast<int>(k);
    }
    for (auto& s : slots_) {
        s.values.resize(kSamplesPerBlock * channels_.size());
        s.have.resize(channels_.size());
    }
}

Assembler::Pending& Assembler::Slot(std::uint64_t round) {
    return slots_[round % slots_.size()];
}

void Assembler::Add(const Block& block) {
    if (block.channel < 1 || block.channel > kChannels) return;
    const int col = column_[block.channel - 1];
    if (col < 0) return;
    if (block.round < next_) {
        ++late_;
        return;
    }
    // Make room: rounds a window behind this one are handed out as they are.
    while (block.round >= next_ + slots_.size()) EmitNext();
    seen_ = std::max(seen_, block.round + 1);
    Pending& p = Slot(block.round);
    if (!p.used) {
        p.used = true;
        p.round = block.round;
        p.count = 0;
        std::fill(p.have.begin(), p.have.end(), 0);
    }
    if (p.have[col]) {
        ++late_;  // a second block for the same place
        return;
    }
    p.have[col] = 1;
    ++p.count;
    const std::size_t cols = channels_.size();
    for (unsigned s = 0; s < kSamplesPerBlock; ++s) p.values[s * cols + col] = block.volts[s];
    while (next_ < seen_ && Slot(next_).used && Slot(next_).round == next_ &&
           Slot(next_).count == cols)
        EmitNext();
}

void Assembler::EmitNext() {
    Pending& p = Slot(next_);
    const std::size_t cols = channels_.size();
    if (!p.used || p.round != next_) {
        // Nothing of this round came at all.
        p.used = true;
        p.round = next_;
        p.count = 0;
        std::fill(p.have.begin(), p.have.end(), 0);
    }
    for (std::size_t c = 0; c < cols; ++c)
        if (!p.have[c])
            for (unsigned s = 0; s < kSamplesPerBlock; ++s)
                p.values[s * cols + c] = std::numeric_limits<float>::quiet_NaN();
    Rows rows;
    rows.round = next_;
    rows.columns = cols;
    rows.values = p.values.data();
    rows.missingBlocks = cols - p.count;
    if (emit_) emit_(rows);
    p.used = false;
    ++next_;
}

void Assembler::Finish(std::uint64_t rounds) {
    seen_ = std::max(seen_, rounds);
    while (next_ < seen_) EmitNext();
}

}  // namespace korvat::acquire
