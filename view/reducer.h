// Min/max reduction of every sample of every channel, kept as columns only:
// the live view draws each pixel column from the smallest and largest code
// in it, so a one-sample spike still shows however long the window.
//
// Per channel the reducer keeps levels of buckets: level k holds the min/max
// of 2^k consecutive samples, kColumns buckets per level (a ring), and as
// many levels as the longest window needs at the rate. A window is reduced
// from the coarsest level whose buckets are no wider than one pixel. Memory:
// channels x levels x kColumns x 4 bytes (32 channels at 100 kS/s: 8 levels,
// 8 MiB), allocated once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvat::view {

// Smallest and largest code of a column; min > max marks one without samples.
struct Column {
    std::int16_t min = std::numeric_limits<std::int16_t>::max();
    std::int16_t max = std::numeric_limits<std::int16_t>::min();
    bool Empty() const { return min > max; }
};

// volts = code / 32768 * scale + offset
struct Scale {
    double scale = 10.0;
    double offset = 0.0;
    // Nearest code, clamped to the 16-bit codes (NaN: the lowest).
    std::int16_t Code(float volts) const {
        float f = (volts - static_cast<float>(offset)) * static_cast<float>(32768.0 / scale);
        if (!(f >= -32768.0f)) f = -32768.0f;
        if (!(f <= 32767.0f)) f = 32767.0f;
        return static_cast<std::int16_t>(f < 0 ? f - 0.5f : f + 0.5f);
    }
    double Volts(std::int16_t code) const { return code / 32768.0 * scale + offset; }
};

class Reducer {
  public:
    static constexpr unsigned kSamplesPerBlock = 500;
    static constexpr std::size_t kColumns = 8192;   // buckets per level, a power of two
    static constexpr unsigned kMaxWidth = 4000;     // columns of one reduction at most
    static constexpr double kLongestWindow = 10.0;  // seconds
    static constexpr double kShortestWindow = 0.1;

    Reducer(double sampleRate, Scale scale, unsigned channels);

    // A block of kSamplesPerBlock volts of channel 1..channels, placed by its
    // round (block number since the start). Blocks older than the levels
    // hold are dropped.
    void Add(unsigned channel, std::uint64_t round, const float* volts);

    // Samples before which every round is complete (the newest round may
    // still be missing channels); 0 before the second round.
    std::uint64_t End() const { return newestRound_ < 0 ? 0 : newestRound_ * kSamplesPerBlock; }

    // The window of windowSeconds ending at End(), as width columns (out has
    // room for width). Pixel columns sit on a grid fixed in time, so that a
    // column's content does not wander as the window moves. Returns the
    // time in seconds (from the first sample) of the right edge.
    double Reduce(unsigned channel, double windowSeconds, unsigned width, Column* out) const;
    // The same for n channels at once, into n x width columns.
    double Reduce(const unsigned* channels, std::size_t n, double windowSeconds, unsigned width,
                  Column* out) const;

    // The samples [first, first + samples) as width columns, column i from
    // sample first + floor(i x samples / width): a window placed on its
    // own grid (a triggered one), as far as the levels still hold it.
    void ReduceSpan(const unsigned* channels, std::size_t n, std::uint64_t first,
                    std::uint64_t samples, unsigned width, Column* out) const;

    double SampleRate() const { return rate_; }
    const Scale& GetScale() const { return scale_; }
    unsigned Channels() const { return channels_; }
    unsigned Levels() const { return levels_; }
    std::size_t Bytes() const { return data_.size() * sizeof(Column); }
    // What a reducer for these takes, before building one.
    static unsigned LevelsFor(double sampleRate);
    static std::size_t BytesFor(double sampleRate, unsigned channels);

  private:
    Column* Row(unsigned level, unsigned channel) {
        return &data_[(static_cast<std::size_t>(level) * channels_ + channel) * kColumns];
    }
    const Column* Row(unsigned level, unsigned channel) const {
        return &data_[(static_cast<std::size_t>(level) * channels_ + channel) * kColumns];
    }
    bool Held(unsigned level, std::int64_t bucket) const {
        return bucket <= head_[level] &&
               bucket > head_[level] - static_cast<std::int64_t>(kColumns);
    }
    // Columns of n channels whose column i begins at sample start(i) (and
    // ends where i + 1 begins), samples before end; underWay: the last
    // column also takes the newest bucket, still filling.
    template <class Start>
    void Columns(const unsigned* channels, std::size_t n, Start start, double perPixel,
                 unsigned width, std::int64_t end, bool underWay, Column* out) const;
    // Moves every level's newest bucket up to the one holding sample,
    // emptying the buckets it passes for all channels.
    void Advance(std::int64_t sample);

    double rate_;
    Scale scale_;
    unsigned channels_;
    unsigned levels_;
    std::vector<Column> data_;
    std::vector<std::int64_t> head_;  // newest bucket per level, -1: none
    std::int64_t newestRound_ = -1;
};

}  // namespace korvat::view
