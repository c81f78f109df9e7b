#include "view/history.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvat::view {

namespace {
constexpr std::size_t kBlock = Reducer::kSamplesPerBlock;
}  // namespace

std::size_t History::BlocksFor(double sampleRate) {
    const double want = std::ceil(Reducer::kLongestWindow * std::max(sampleRate, 1.0));
    const double samples = std::min(want, static_cast<double>(kMaxSamples));
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(samples / kBlock)));
}

History::History(unsigned channels, std::size_t blocks)
    : channels_(channels),
      blocks_(std::max<std::size_t>(blocks, 1)),
      slots_(blocks_ + 1),
      volts_(static_cast<std::size_t>(channels) * slots_ * kBlock),
      rounds_(static_cast<std::size_t>(channels) * slots_, 0),
      totals_(static_cast<std::size_t>(channels) * slots_) {}

void History::Add(unsigned channel, std::uint64_t round, const float* volts) {
    if (channel < 1 || channel > channels_) return;
    const std::size_t slot = (channel - 1) * slots_ + round % slots_;
    // An older round than the slot holds (a late block) is not taken.
    if (rounds_[slot] > round + 1) return;
    // A copy, not codes: converting costs ten times as much at the top rate.
    std::memcpy(&volts_[slot * kBlock], volts, kBlock * sizeof(float));
    rounds_[slot] = round + 1;
    totals_[slot] = Summarise(volts, kBlock);
}

std::uint64_t History::First(std::uint64_t samples, std::uint64_t end) const {
    const std::uint64_t held = HeldSamples();
    // Whole blocks up to end's block, of which the ring holds blocks_ + 1.
    const std::uint64_t lastRound = end == 0 ? 0 : (end - 1) / kBlock;
    const std::uint64_t oldest = lastRound + 1 > blocks_ ? (lastRound + 1 - blocks_) * kBlock : 0;
    std::uint64_t first = end > samples ? end - samples : 0;
    first = std::max(first, oldest);
    if (end - first > held) first = end - held;
    return first;
}

void History::Latest(unsigned channel, std::uint64_t samples, std::uint64_t end,
                     SampleWindow* out) const {
    out->volts.clear();
    out->runs.clear();
    const std::uint64_t first = First(samples, end);
    out->first = first;
    out->end = end;
    if (channel < 1 || channel > channels_ || first >= end) return;
    out->volts.resize(end - first);
    std::size_t n = 0;
    HeldBlocks(channel, first, end, [&](std::size_t, const float* v, std::size_t k, bool begins) {
        if (begins) out->runs.push_back(n);
        std::memcpy(&out->volts[n], v, k * sizeof(float));
        n += k;
    });
    out->volts.resize(n);
}

Measures History::Measure(unsigned channel, std::uint64_t samples, std::uint64_t end,
                          double sampleRate) const {
    Measures m;
    m.end = end;
    const std::uint64_t first = First(samples, end);
    if (channel < 1 || channel > channels_ || first >= end) return m;
    auto blocks = [&](auto&& visit) { HeldBlocks(channel, first, end, visit); };
    Totals t;
    blocks([&](std::size_t slot, const float* v, std::size_t n, bool begins) {
        t.Add(n == kBlock ? totals_[slot] : Summarise(v, n));
        m.runs += begins ? 1 : 0;
    });
    m.samples = t.samples;
    if (t.samples == 0) return m;
    m.min = t.min;
    m.max = t.max;
    m.mean = t.sum / static_cast<double>(t.samples);
    m.rms = std::sqrt(t.squares / static_cast<double>(t.samples));
    if (!(m.max > m.min) || !(sampleRate > 0)) return m;
    Crossings c(m.min, m.max);
    blocks([&](std::size_t slot, const float* v, std::size_t n, bool begins) {
        if (c.Settled()) return;
        if (begins) c.BeginRun();
        const Totals& whole = totals_[slot];
        if (n == kBlock && c.Idle(whole.min, whole.max))
            c.Skip(n, v[n - 1]);
        else
            c.Take(v, n);
    });
    m.frequencyHz = c.FrequencyHz(sampleRate);
    return m;
}

void History::Copy(unsigned channel, std::uint64_t first, std::uint64_t n, float* out) const {
    const std::uint64_t end = first + n;
    for (std::uint64_t r = first / kBlock; r * kBlock < end; ++r) {
        const std::uint64_t a = std::max(first, r * kBlock), b = std::min(end, (r + 1) * kBlock);
        float* to = out + (a - first);
        const std::size_t slot = (channel - 1) * slots_ + r % slots_;
        if (channel < 1 || channel > channels_ || rounds_[slot] != r + 1) {
            std::fill(to, to + (b - a), std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        std::memcpy(to, &volts_[slot * kBlock + (a - r * kBlock)], (b - a) * sizeof(float));
    }
}

}  // namespace korvat::view
