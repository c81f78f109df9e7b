#include "view/capture.h"

#include <algorithm>
#include <cmath>

namespace korvat::view {

namespace {

std::uint64_t WindowSamples(double seconds, double rate) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(seconds * rate)));
}

acquire::TriggerSpec SpecOf(const CaptureKey& k, std::uint64_t samples, std::uint64_t pre) {
    acquire::TriggerSpec s;
    s.channel = k.channel;
    s.edge = k.edge;
    s.level = k.level;
    s.hysteresis = k.hysteresis;
    s.preSamples = pre;
    // A window fires nothing more until it is complete: the display shows
    // one event per window, as a scope does.
    s.captureSamples = samples - pre;
    return s;
}

}  // namespace

Capture::Capture(const CaptureKey& key, double sampleRate, std::size_t historySamples)
    : key_(key),
      samples_(WindowSamples(key.window, sampleRate)),
      // The trigger sample itself is in the window, after the pre part.
      pre_(std::min(samples_ - 1,
                    static_cast<std::uint64_t>(std::llround(std::clamp(key.pre, 0.0, 1.0) *
                                                            static_cast<double>(samples_))))),
      detector_(SpecOf(key, samples_, pre_)) {
    latest_.columns.resize(key.channels.size() * key.width);
    // The raw samples give columns exactly on the event's grid, where the
    // history holds the whole window (with two rounds to spare: the newest
    // may be a round past its end); longer windows come from the levels,
    // whose buckets may put an edge one bucket off.
    if (samples_ + 2 * Reducer::kSamplesPerBlock <= historySamples) raw_.resize(samples_);
}

void Capture::Block(std::uint64_t round, const float* volts) {
    // A single capture looks no further once it has its event.
    if (key_.single != 0 && (latest_.seq > 0 || pendingCount_ > 0)) return;
    const std::uint64_t first = round * Reducer::kSamplesPerBlock;
    if (first < detector_.Next()) return;  // late: its place has passed
    if (first > detector_.Next()) detector_.Lose(detector_.Next(), first - detector_.Next());
    detector_.Scan(first, volts, Reducer::kSamplesPerBlock, 1, [this](std::uint64_t sample) {
        // The next event may come before the rounds of this one's window
        // are all in; a full queue gives way to the newer.
        if (pendingCount_ == pending_.size()) {
            ++pendingFirst_;
            --pendingCount_;
        }
        pending_[(pendingFirst_ + pendingCount_++) % pending_.size()] = sample;
    });
}

void Capture::Exact(const History& history, const Scale& scale, std::uint64_t first) {
    const std::uint64_t n = samples_, w = key_.width;
    for (std::size_t j = 0; j < key_.channels.size(); ++j) {
        Column* out = latest_.columns.data() + j * w;
        std::fill(out, out + w, Column{});
        history.Copy(key_.channels[j], first, n, raw_.data());
        for (std::uint64_t i = 0; i < n; ++i) {
            if (std::isnan(raw_[i])) continue;  // lost: the column shows a gap
            // Column c holds samples c * n / w to (c + 1) * n / w - 1.
            Column& col = out[((i + 1) * w - 1) / n];
            const std::int16_t code = scale.Code(raw_[i]);
            col.min = std::min(col.min, code);
            col.max = std::max(col.max, code);
        }
    }
}

void Capture::Complete(const Reducer& reducer, const History& history) {
    if (pendingCount_ == 0) return;
    const std::uint64_t sample = pending_[pendingFirst_ % pending_.size()];
    const std::uint64_t first = sample - pre_;
    if (reducer.End() < first + samples_) return;
    ++pendingFirst_;
    --pendingCount_;
    if (!raw_.empty()) {
        Exact(history, reducer.GetScale(), first);
    } else {
        reducer.ReduceSpan(key_.channels.data(), key_.channels.size(), first, samples_, key_.width,
                           latest_.columns.data());
    }
    ++latest_.seq;
    latest_.sample = sample;
    latest_.first = first;
    latest_.samples = samples_;
    latest_.preSamples = pre_;
}

}  // namespace korvat::view
