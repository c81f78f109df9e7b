#include "acquire/trigger.h"

#include <algorithm>
#include <cmath>

namespace korvat::acquire {

const char* EdgeName(Edge edge) {
    switch (edge) {
        case Edge::kRising:
            return "rising";
        case Edge::kFalling:
            return "falling";
        case Edge::kEither:
            return "either";
    }
    return "rising";
}

bool ParseEdge(const std::string& name, Edge* edge) {
    for (Edge e : {Edge::kRising, Edge::kFalling, Edge::kEither})
        if (name == EdgeName(e)) {
            *edge = e;
            return true;
        }
    return false;
}

TriggerDetector::TriggerDetector(const TriggerSpec& spec)
    : spec_(spec),
      wantRise_(spec.edge != Edge::kFalling),
      wantFall_(spec.edge != Edge::kRising),
      armBelow_(spec.level - spec.hysteresis),
      armAbove_(spec.level + spec.hysteresis),
      armFrom_(spec.preSamples) {}

bool TriggerDetector::Look(float v) {
    const double x = v;
    if (std::isnan(x)) {
        rise_ = fall_ = false;
        return false;
    }
    // Fire on the state the earlier samples left, then arm: the trigger
    // sample always comes after the arming one.
    if ((rise_ && x >= spec_.level) || (fall_ && x <= spec_.level)) {
        rise_ = fall_ = false;
        return true;
    }
    if (wantRise_ && x < armBelow_) rise_ = true;
    if (wantFall_ && x > armAbove_) fall_ = true;
    return false;
}

TriggerDetector::Step TriggerDetector::Feed(std::uint64_t first, const float* volts, std::size_t n,
                                            std::size_t stride) {
    Step step;
    std::size_t k = 0;
    if (first < next_) k = static_cast<std::size_t>(std::min<std::uint64_t>(next_ - first, n));
    if (first > next_) Lose(next_, first - next_);
    for (; k < n; ++k) {
        const std::uint64_t at = first + k;
        const float v = volts[k * stride];
        if (at < armFrom_) {
            // The initial pre-trigger window looks at nothing; a capture or
            // holdoff counts what would have fired.
            if (blind_ && Look(v)) ++suppressed_;
            continue;
        }
        if (blind_) {
            blind_ = false;
            rise_ = fall_ = false;
        }
        if (Look(v)) {
            ++events_;
            const std::uint64_t quiet =
                std::max<std::uint64_t>(1, spec_.captureSamples + spec_.holdoffSamples);
            armFrom_ = at + quiet;
            blind_ = true;
            next_ = at + 1;
            step.used = k + 1;
            step.fired = true;
            step.sample = at;
            return step;
        }
    }
    next_ = std::max(next_, first + n);
    step.used = n;
    return step;
}

void TriggerDetector::Lose(std::uint64_t first, std::uint64_t n) {
    if (first + n <= next_) return;
    rise_ = fall_ = false;
    next_ = first + n;
    if (blind_ && next_ > armFrom_) blind_ = false;
}

void TriggerDetector::ArmFrom(std::uint64_t sample) {
    armFrom_ = sample;
    blind_ = false;
    rise_ = fall_ = false;
}

}  // namespace korvat::acquire
