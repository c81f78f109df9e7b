#include "view/reducer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace korvat::view {

namespace {
constexpr std::int64_t kMask = static_cast<std::int64_t>(Reducer::kColumns) - 1;

constexpr std::int64_t kHalfRing = kMask / 2 + 1;

inline void Merge(Column& into, const Column& part) {
    // An empty part (min > max) changes nothing.
    into.min = std::min(into.min, part.min);
    into.max = std::max(into.max, part.max);
}

// here[i] = below[2i] merged with below[2i + 1], for i < n.
void MergePairs(const Column* __restrict below, Column* __restrict here, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        here[i].min = std::min(below[2 * i].min, below[2 * i + 1].min);
        here[i].max = std::max(below[2 * i].max, below[2 * i + 1].max);
    }
}

// A block's volts as one-sample columns (the bytes of a Column: the code
// twice), each code as Scale::Code has it, in a loop without branches that
// the compiler vectorises.
void ToColumns(const Scale& scale, const float* __restrict volts, std::uint32_t* __restrict words) {
    const auto offset = static_cast<float>(scale.offset);
    const auto gain = static_cast<float>(32768.0 / scale.scale);
    for (unsigned i = 0; i < Reducer::kSamplesPerBlock; ++i) {
        float f = (volts[i] - offset) * gain;
        f = f >= -32768.0f ? f : -32768.0f;  // NaN too
        f = f <= 32767.0f ? f : 32767.0f;
        f += f < 0 ? -0.5f : 0.5f;
        const auto code = static_cast<std::uint16_t>(static_cast<std::int32_t>(f));
        words[i] = code | static_cast<std::uint32_t>(code) << 16;  // min and max alike
    }
}
}  // namespace

unsigned Reducer::LevelsFor(double sampleRate) {
    // The coarsest level must hold the longest window.
    const double samples = kLongestWindow * sampleRate;
    unsigned levels = 1;
    while (static_cast<double>(kColumns) * static_cast<double>(std::uint64_t{1} << (levels - 1)) <
               samples &&
           levels < 40)
        ++levels;
    return levels;
}

std::size_t Reducer::BytesFor(double sampleRate, unsigned channels) {
    return static_cast<std::size_t>(LevelsFor(sampleRate)) * channels * kColumns * sizeof(Column);
}

Reducer::Reducer(double sampleRate, Scale scale, unsigned channels)
    : rate_(sampleRate),
      scale_(scale),
      channels_(channels),
      levels_(LevelsFor(sampleRate)),
      data_(static_cast<std::size_t>(levels_) * channels * kColumns),
      head_(levels_, -1) {}

void Reducer::Advance(std::int64_t sample) {
    for (unsigned k = 0; k < levels_; ++k) {
        const std::int64_t to = sample >> k;
        if (to <= head_[k]) continue;
        const std::int64_t from = std::max(head_[k] + 1, to - kMask);
        for (unsigned c = 0; c < channels_; ++c) {
            Column* row = Row(k, c);
            // [from, to] in at most two runs of the ring.
            const std::int64_t a = from & kMask, n = to - from + 1;
            const std::int64_t first = std::min(n, kMask + 1 - a);
            std::fill(row + a, row + a + first, Column{});
            std::fill(row, row + (n - first), Column{});
        }
        head_[k] = to;
    }
}

void Reducer::Add(unsigned channel, std::uint64_t round, const float* volts) {
    if (channel < 1 || channel > channels_) return;
    const unsigned c = channel - 1;
    const auto first = static_cast<std::int64_t>(round * kSamplesPerBlock);
    const std::int64_t last = first + kSamplesPerBlock - 1;
    Advance(last);
    newestRound_ = std::max(newestRound_, static_cast<std::int64_t>(round));
    if (!Held(0, first)) return;  // older than level 0 holds
    std::uint32_t codes[kSamplesPerBlock];
    ToColumns(scale_, volts, codes);
    // Into the ring in at most two runs.
    static_assert(sizeof(Column) == sizeof(std::uint32_t) && std::is_trivially_copyable_v<Column>);
    Column* row = Row(0, c);
    const std::int64_t at = first & kMask;
    const std::int64_t run = std::min<std::int64_t>(kSamplesPerBlock, kMask + 1 - at);
    std::memcpy(static_cast<void*>(row + at), codes,
                static_cast<std::size_t>(run) * sizeof(Column));
    std::memcpy(static_cast<void*>(row), codes + run,
                static_cast<std::size_t>(kSamplesPerBlock - run) * sizeof(Column));
    // Each coarser bucket the block touches, again from its two halves: the
    // edge buckets share samples with the neighbouring blocks. A half past
    // the level's newest bucket still holds what its slot held a ring ago,
    // so it counts as empty until a block reaches it (and recomputes this
    // bucket). A block held at level 0 is held at every level.
    for (unsigned k = 1; k < levels_; ++k) {
        const Column* below = Row(k - 1, c);
        Column* here = Row(k, c);
        std::int64_t b = first >> k;
        const std::int64_t top = last >> k;
        // Every bucket but the newest has both halves below the level's
        // head; in runs that wrap neither ring, so that they vectorise.
        while (b < top) {
            const std::int64_t n = std::min(top - b, kHalfRing - (b & (kHalfRing - 1)));
            MergePairs(below + ((2 * b) & kMask), here + (b & kMask), n);
            b += n;
        }
        Column m = below[(2 * b) & kMask];
        if (2 * b + 1 <= head_[k - 1]) Merge(m, below[(2 * b + 1) & kMask]);
        here[b & kMask] = m;
    }
}

double Reducer::Reduce(unsigned channel, double windowSeconds, unsigned width, Column* out) const {
    return Reduce(&channel, 1, windowSeconds, width, out);
}

double Reducer::Reduce(const unsigned* channels, std::size_t n, double windowSeconds,
                       unsigned width, Column* out) const {
    if (width == 0) return 0;
    const double perPixel = windowSeconds * rate_ / width;  // samples per column
    const auto end = static_cast<std::int64_t>(End());
    // The last column is the one holding sample end - 1.
    const auto lastPixel = static_cast<std::int64_t>(std::floor((end - 1) / perPixel));
    const std::int64_t firstPixel = lastPixel - width + 1;
    Columns(
        channels, n, [&](unsigned i) { return std::floor((firstPixel + i) * perPixel); }, perPixel,
        width, end, true, out);
    return end <= 0 ? 0 : static_cast<double>(lastPixel + 1) * perPixel / rate_;
}

void Reducer::ReduceSpan(const unsigned* channels, std::size_t n, std::uint64_t first,
                         std::uint64_t samples, unsigned width, Column* out) const {
    if (width == 0) return;
    const double perPixel = static_cast<double>(samples) / width;
    const auto origin = static_cast<double>(first);
    const auto end = static_cast<std::int64_t>(std::min<std::uint64_t>(first + samples, End()));
    Columns(
        channels, n, [&](unsigned i) { return origin + std::floor(i * perPixel); }, perPixel, width,
        end, false, out);
}

template <class Start>
void Reducer::Columns(const unsigned* channels, std::size_t n, Start start, double perPixel,
                      unsigned width, std::int64_t end, bool underWay, Column* out) const {
    unsigned k = 0;
    while (k + 1 < levels_ && static_cast<double>(std::int64_t{1} << (k + 1)) <= perPixel) ++k;
    // The buckets of each column, the same for every channel. Each bucket
    // goes to the column holding its first sample, so that a spike shows in
    // one column, at most one off its place.
    const std::int64_t size = std::int64_t{1} << k;
    auto firstBucketFrom = [&](std::int64_t sample) { return (sample + size - 1) >> k; };
    const std::int64_t oldest = head_[k] - kMask, newest = head_[k];
    std::vector<std::int64_t> range(2 * static_cast<std::size_t>(width));
    for (unsigned i = 0; i < width; ++i) {
        const auto a = static_cast<std::int64_t>(start(i));
        const std::int64_t b =
            std::min(end, std::max(a + 1, static_cast<std::int64_t>(start(i + 1))));
        std::int64_t from = 1, to = 0;  // none
        if (end > 0 && a >= 0 && a < b) {
            from = firstBucketFrom(a);
            to = firstBucketFrom(b) - 1;
            if (underWay && i + 1 == width) {
                // The newest column also takes the bucket under way.
                to = (b - 1) >> k;
                from = std::min(from, to);
            }
            from = std::max(from, oldest);
            to = std::min(to, newest);
        }
        range[2 * i] = from;
        range[2 * i + 1] = to;
    }
    for (std::size_t j = 0; j < n; ++j) {
        Column* o = out + j * width;
        if (channels[j] < 1 || channels[j] > channels_) {
            std::fill(o, o + width, Column{});
            continue;
        }
        const Column* row = Row(k, channels[j] - 1);
        for (unsigned i = 0; i < width; ++i) {
            Column m;
            for (std::int64_t q = range[2 * i]; q <= range[2 * i + 1]; ++q)
                Merge(m, row[q & kMask]);
            o[i] = m;
        }
    }
}

}  // namespace korvat::view
