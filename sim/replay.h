// A recording for the simulated board to play back: per round, the codes of
// each recorded channel's block, or nothing where the recording lost it. The
// codes are recovered exactly from the recorded volts by inverting the
// host's conversion for the recorded range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/board.h"

namespace korvat::sim {

class Replay {
  public:
    // The code whose volts, as the host computes them in float, are exactly v;
    // false if no code of the range gives v.
    static bool CodeOf(float v, unsigned rangeCode, std::int16_t* code);
    // The volts the host computes for code in the range: CodeOf's inverse.
    static float VoltsOf(std::int16_t code, unsigned rangeCode);

    const std::vector<unsigned>& Channels() const { return channels_; }
    unsigned RangeCode() const { return rangeCode_; }
    double SampleRate() const { return sampleRate_; }  // samples per second per channel
    // Rounds from the first recorded one to the last, lost ones included.
    std::uint64_t Rounds() const { return rounds_; }
    // The recording's round index (time x rate / 500) of the first one.
    std::uint64_t FirstRound() const { return firstRound_; }
    // The 500 codes of channel's block in round r (counted from the first),
    // or nullptr where it was lost or the channel was not recorded.
    const std::int16_t* Block(std::uint64_t r, unsigned channel) const;
    bool Has(unsigned channel) const {
        return channel >= 1 && channel <= board::kChannels && column_[channel] >= 0;
    }
    // Of them, the rounds the recording has rows for (a gap has none).
    std::uint64_t StoredRounds() const { return stored_.size(); }
    // No block of any recorded channel in round r.
    bool RoundLost(std::uint64_t r) const;
    // A window (ReplayBuilder::AcceptWindow): the first row's position in
    // the first round, and the rows held from there; 0 and Rounds() x 500
    // for a recording of whole rounds. The codes outside the window in its
    // first and last rounds are 0.
    unsigned WindowStart() const { return windowStart_; }
    std::uint64_t WindowRows() const {
        return rounds_ * board::kSamplesPerBlock - windowStart_ -
               (board::kSamplesPerBlock - windowEnd_);
    }

  private:
    friend class ReplayBuilder;
    // Round r's slot per column; nullptr where the round was lost whole.
    const std::int64_t* Slots(std::uint64_t r) const;
    std::vector<unsigned> channels_;
    unsigned rangeCode_ = 1;
    double sampleRate_ = 0;
    std::uint64_t rounds_ = 0;
    std::uint64_t firstRound_ = 0;
    unsigned windowStart_ = 0;
    unsigned windowEnd_ = board::kSamplesPerBlock;    // one past the last row in the last round
    std::int16_t column_[board::kChannels + 1] = {};  // channel to column, -1 if not recorded
    // The rounds (from the first) that hold a block, rising: a gap in the
    // recording costs nothing per lost round.
    std::vector<std::uint64_t> stored_;
    std::vector<std::int64_t> slot_;   // stored rounds x columns: first code, -1 lost
    std::vector<std::int16_t> codes_;  // blocks of 500 codes
};

// Builds a Replay from rows of volts as korvat records them (the readers of
// recordings in files/ fill one, so the simulator reads no files itself): one row per
// sample instant, a value per channel, NaN where a block was lost. Rows come
// in increasing sample index; each round's rows must all be there.
class ReplayBuilder {
  public:
    // Throws nothing; Error() says what went wrong after a false.
    ReplayBuilder(std::vector<unsigned> channels, unsigned rangeCode, double sampleRate);
    // False if the channels, range or rate cannot be played.
    bool Valid() const { return error_.empty(); }
    // sampleIndex: samples since the recording's start (time x rate). False
    // with Error() and BadColumn() for a value that is not a code of the
    // range, a block lost in part, a round missing rows, a row out of order,
    // or one beyond kMaxReplaySeconds from the first.
    bool AddRow(std::uint64_t sampleIndex, const float* values);
    // The replay, or nullptr with Error() if it holds no whole round.
    std::shared_ptr<const Replay> Finish();
    // Takes a window around an event rather than a run (a triggered
    // capture): the first round may begin, and the last end, part-way.
    // Such a replay is for reading back, not for playing.
    void AcceptWindow() { window_ = true; }
    const std::string& Error() const { return error_; }
    // The column (index into channels) of the bad value, -1 if the fault is
    // not one value's.
    int BadColumn() const { return badColumn_; }

  private:
    bool Fail(std::string why, int column = -1);
    bool CloseRound(bool last);

    std::shared_ptr<Replay> r_;
    std::string error_;
    int badColumn_ = -1;
    std::uint64_t first_ = 0;  // the first round's index in the recording
    std::uint64_t round_ = 0;  // the round being filled
    unsigned filled_ = 0;      // its rows so far (in a window's first round: from its start)
    unsigned roundFirst_ = 0;  // the position of the round's first row
    bool window_ = false;
    std::uint64_t lastSample_ = 0;
    bool any_ = false;
    std::vector<std::int16_t> block_;  // columns x 500 codes of the round being filled
    std::vector<std::uint8_t> lost_;   // per column: 0 none yet, 1 values, 2 NaN
};

// The longest recording a replay plays, lost rounds included: as long as
// korvat records (--seconds, at most a week).
inline constexpr double kMaxReplaySeconds = 604800;

// Where the rows of a recording fall: the sample index of a time (seconds)
// at a rate, false if it is not within a millionth of a sample of one.
bool SampleIndexOf(double t, double sampleRate, std::uint64_t* index);
// The same for a time from an origin sample (a triggered window's time 0 at
// its trigger sample, earlier rows negative): false as above, or where the
// index would fall before the run's first sample.
bool SampleIndexFrom(std::uint64_t origin, double t, double sampleRate, std::uint64_t* index);

}  // namespace korvat::sim
