#include "acquire/trigger.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

namespace {

// The float nearest to v on the side asked for, so that a float sample
// compares with it as it would with v itself: x >= v exactly when
// x >= AtLeast(v), x <= v exactly when x <= AtMost(v).
float AtLeast(double v) {
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
}
float AtMost(double v) {
    return -AtLeast(-v);
}

// The first k in [k, end) whose sample meets stop, or end.
template <class Stop>
std::size_t FindFirst(const float* v, std::size_t k, std::size_t end, std::size_t stride,
                      Stop stop) {
    while (k < end && !stop(v[k * stride])) ++k;
    return k;
}

}  // namespace

TriggerDetector::TriggerDetector(const TriggerSpec& spec)
    : spec_(spec),
      wantRise_(spec.edge != Edge::kFalling),
      wantFall_(spec.edge != Edge::kRising),
      // x < level - hysteresis, x > level + hysteresis, x >= level, x <= level.
      armBelow_(AtLeast(spec.level - spec.hysteresis)),
      armAbove_(AtMost(spec.level + spec.hysteresis)),
      riseAt_(AtLeast(spec.level)),
      fallAt_(AtMost(spec.level)),
      armFrom_(spec.preSamples) {}

std::size_t TriggerDetector::Advance(const float* v, std::size_t k, std::size_t end,
                                     std::size_t stride) {
    // Each state scans for the one sample that changes it: a tight loop per
    // state, not the whole state machine per sample. Rise and fall are never
    // armed at once: a sample that would arm the other side fires first.
    const float armBelow = armBelow_, armAbove = armAbove_, riseAt = riseAt_, fallAt = fallAt_;
    while (k < end) {
        if (rise_ || fall_) {
            // Fires, or disarms on NaN (like a lost sample): !(x < riseAt)
            // holds for both.
            k = rise_ ? FindFirst(v, k, end, stride, [riseAt](float x) { return !(x < riseAt); })
                      : FindFirst(v, k, end, stride, [fallAt](float x) { return !(x > fallAt); });
            if (k == end) return end;
            rise_ = fall_ = false;
            if (!std::isnan(v[k * stride])) return k;
            ++k;
            continue;
        }
        // Disarmed (NaN arms nothing).
        if (wantRise_ && wantFall_)
            k = FindFirst(v, k, end, stride, [armBelow, armAbove](float x) {
                return (x < armBelow) | (x > armAbove);
            });
        else if (wantRise_)
            k = FindFirst(v, k, end, stride, [armBelow](float x) { return x < armBelow; });
        else
            k = FindFirst(v, k, end, stride, [armAbove](float x) { return x > armAbove; });
        if (k == end) return end;
        if (wantRise_ && v[k * stride] < armBelow)
            rise_ = true;
        else
            fall_ = true;
        ++k;
    }
    return end;
}

TriggerDetector::Step TriggerDetector::Feed(std::uint64_t first, const float* volts, std::size_t n,
                                            std::size_t stride) {
    Step step;
    std::size_t k = 0;
    if (first < next_) k = static_cast<std::size_t>(std::min<std::uint64_t>(next_ - first, n));
    if (first > next_) Lose(next_, first - next_);
    while (k < n) {
        if (first + k < armFrom_) {
            const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(n, armFrom_ - first));
            if (!blind_) {
                // The initial pre-trigger window looks at nothing.
                k = end;
                continue;
            }
            // A capture or holdoff counts what would have fired.
            while (k < end) {
                const std::size_t j = Advance(volts, k, end, stride);
                if (j < end) ++suppressed_;
                k = j < end ? j + 1 : end;
            }
            continue;
        }
        if (blind_) {
            blind_ = false;
            rise_ = fall_ = false;
        }
        const std::size_t j = Advance(volts, k, n, stride);
        if (j < n) {
            const std::uint64_t at = first + j;
            ++events_;
            armFrom_ = at + std::max<std::uint64_t>(1, spec_.captureSamples + spec_.holdoffSamples);
            blind_ = true;
            next_ = std::max(next_, at + 1);
            step.used = j + 1;
            step.fired = true;
            step.sample = at;
            return step;
        }
        k = n;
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
