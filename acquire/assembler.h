// From blocks to rows: one row per sample instant, one column per selected
// channel. Blocks of a round may arrive in any order and some not at all;
// rounds are handed out in order once complete, or once the window has moved
// past them, with the missing blocks as NaN. Memory stays within the window.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "acquire/session.h"

namespace korvat::acquire {

/// One round as rows, with what is known of its time and counts.
struct Rows {
    std::uint64_t round = 0;        ///< rows round*500 to round*500 + 499
    std::size_t columns = 0;        ///< selected channels
    const float* values = nullptr;  ///< 500 rows of `columns` values, row by row
    std::size_t missingBlocks = 0;  ///< columns filled with NaN
    /// Bit k set: column k's block is missing (filled with NaN).
    std::uint32_t missingMask = 0;
    /// Per column: the block's Block::receiveTimeNs (UTC ns), 0 where missing.
    const std::int64_t* receiveTimeNs = nullptr;
    /// Channel 1's packet count and timer mark of the round (Block::pkgCnt,
    /// Block::timerMark), from channel 1's block when it came, else from
    /// another block of the round; haveCount false when no block came.
    std::uint32_t pkgCnt = 0;
    std::uint32_t timerMark = 0;
    bool haveCount = false;
    bool fromChannel1 = false;  ///< pkgCnt and timerMark are channel 1's own
    /// Block::epoch of the round's blocks (the highest among them), and
    /// whether it is higher than the previous round's: a new epoch begins.
    std::uint32_t epoch = 0;
    bool epochBegins = false;
    /// The rows of the round a writer takes: firstRow to firstRow + rowCount
    /// - 1 (a triggered window begins and ends inside rounds). values still
    /// holds all 500.
    std::uint32_t firstRow = 0;
    std::uint32_t rowCount = kSamplesPerBlock;
};

class Assembler {
  public:
    using Emit = std::function<void(const Rows&)>;
    // channels: 1-32 each, in column order. window: rounds kept pending.
    Assembler(std::vector<unsigned> channels, Emit emit, std::size_t window = 64);

    void Add(const Block& block);
    // Hands out every pending round, up to the last one seen or to rounds,
    // whichever is further (rounds whose blocks were all lost still count).
    // After a stall, pass the rounds that arrived (Stats::rounds), not the
    // limit: nothing is padded.
    void Finish(std::uint64_t rounds = 0);

    std::uint64_t RoundsOut() const { return next_; }
    std::uint64_t Late() const { return late_; }  // blocks for rounds already handed out

  private:
    struct Pending {
        std::uint64_t round = 0;
        bool used = false;
        std::vector<float> values;
        std::vector<std::uint8_t> have;
        std::vector<std::int64_t> times;
        std::size_t count = 0;
        std::uint32_t pkgCnt = 0, timerMark = 0, epoch = 0;
        bool haveCount = false, fromChannel1 = false;
    };
    Pending& Slot(std::uint64_t round);
    void EmitNext();

    std::vector<unsigned> channels_;
    std::vector<int> column_;  // channel - 1 -> column, -1 if not selected
    Emit emit_;
    std::vector<Pending> slots_;
    std::uint64_t next_ = 0;  // next round to hand out
    std::uint64_t seen_ = 0;  // one past the highest round seen
    std::uint64_t late_ = 0;
    std::uint32_t lastEpoch_ = 0;  // of the round handed out last
};

}  // namespace korvat::acquire
