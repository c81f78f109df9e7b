#include "view/reducer.h"

#include <algorithm>
#include <cmath>

namespace korvat::view {

std::int16_t Scale::Code(float volts) const {
    const float c =
        std::nearbyint((volts - static_cast<float>(offset)) * static_cast<float>(32768.0 / scale));
    return static_cast<std::int16_t>(std::clamp(c, -32768.0f, 32767.0f));
}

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
        const std::int64_t from =
            std::max(head_[k] + 1, to - static_cast<std::int64_t>(kColumns) + 1);
        for (unsigned c = 0; c < channels_; ++c)
            for (std::int64_t b = from; b <= to; ++b) *Slot(k, c, b) = Column{};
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
    for (unsigned i = 0; i < kSamplesPerBlock; ++i) {
        const std::int16_t code = scale_.Code(volts[i]);
        *Slot(0, c, first + i) = Column{code, code};
    }
    // Each coarser bucket the block touches, again from its two halves: the
    // edge buckets share samples with the neighbouring blocks.
    for (unsigned k = 1; k < levels_; ++k) {
        for (std::int64_t b = first >> k; b <= last >> k; ++b) {
            if (!Held(k, b)) continue;
            Column m;
            for (std::int64_t h = 2 * b; h <= 2 * b + 1; ++h) {
                if (!Held(k - 1, h)) continue;
                const Column& part = *Slot(k - 1, c, h);
                if (part.Empty()) continue;
                m.min = std::min(m.min, part.min);
                m.max = std::max(m.max, part.max);
            }
            *Slot(k, c, b) = m;
        }
    }
}

double Reducer::Reduce(unsigned channel, double windowSeconds, unsigned width, Column* out) const {
    if (width == 0) return 0;
    const double perPixel = windowSeconds * rate_ / width;  // samples per column
    const auto end = static_cast<std::int64_t>(End());
    // The last column is the one holding sample end - 1.
    const auto lastPixel = static_cast<std::int64_t>(std::floor((end - 1) / perPixel));
    const std::int64_t firstPixel = lastPixel - width + 1;
    unsigned k = 0;
    while (k + 1 < levels_ && static_cast<double>(std::int64_t{1} << (k + 1)) <= perPixel) ++k;
    const bool known = channel >= 1 && channel <= channels_ && end > 0;
    // Each bucket goes to the column holding its first sample, so that a
    // spike shows in one column, at most one off its place.
    const std::int64_t size = std::int64_t{1} << k;
    auto firstBucketFrom = [&](std::int64_t sample) { return (sample + size - 1) >> k; };
    for (unsigned i = 0; i < width; ++i) {
        Column m;
        const std::int64_t p = firstPixel + i;
        const auto a = static_cast<std::int64_t>(std::floor(p * perPixel));
        const std::int64_t b = std::min(
            end, std::max(a + 1, static_cast<std::int64_t>(std::floor((p + 1) * perPixel))));
        if (known && a >= 0 && a < b) {
            std::int64_t from = firstBucketFrom(a);
            std::int64_t to = firstBucketFrom(b) - 1;
            if (i + 1 == width) {
                // The newest column also takes the bucket under way.
                to = (b - 1) >> k;
                from = std::min(from, to);
            }
            for (std::int64_t q = from; q <= to; ++q) {
                if (!Held(k, q)) continue;
                const Column& part = *Slot(k, channel - 1, q);
                if (part.Empty()) continue;
                m.min = std::min(m.min, part.min);
                m.max = std::max(m.max, part.max);
            }
        }
        out[i] = m;
    }
    return end <= 0 ? 0 : static_cast<double>(lastPixel + 1) * perPixel / rate_;
}

}  // namespace korvat::view
