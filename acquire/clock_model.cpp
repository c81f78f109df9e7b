#include "acquire/clock_model.h"

#include <cmath>

namespace korvat::acquire {

ClockModel::ClockModel(double nominalRateHz, const ClockRules& rules)
    : nominal_(nominalRateHz), rules_(rules) {
    if (rules_.history < 2) rules_.history = 2;
    if (rules_.refitEvery == 0) rules_.refitEvery = 1;
    ring_.resize(rules_.history);
    hull_.resize(rules_.history);
    xs_.resize(rules_.history);
    ys_.resize(rules_.history);
    est_.rateHz = nominal_;
}

void ClockModel::NewSegment(std::uint32_t epoch) {
    if (any_) ++est_.segment;
    any_ = true;
    first_ = count_ = sinceFit_ = aboveRun_ = segmentPairs_ = offMarkRun_ = 0;
    const std::uint32_t segment = est_.segment;
    const std::uint64_t rejected = est_.markRejected;
    est_ = ClockEstimate{};
    est_.segment = segment;
    est_.markRejected = rejected;
    est_.epoch = epoch;
    est_.rateHz = nominal_;
}

double ClockModel::EnvelopeNs(std::uint64_t sample) const {
    const double rate = est_.rateHz > 0 ? est_.rateHz : nominal_;
    const double ds = sample >= est_.originSample
                          ? static_cast<double>(sample - est_.originSample)
                          : -static_cast<double>(est_.originSample - sample);
    return static_cast<double>(est_.originNs) + ds * 1e9 / rate;
}

bool ClockModel::IsStep(std::uint64_t sample, std::int64_t hostNs) {
    if (!est_.valid || segmentPairs_ < rules_.settlePairs) return false;
    const double r = static_cast<double>(hostNs) - EnvelopeNs(sample);
    if (r < -rules_.stepNs) return true;
    aboveRun_ = r > rules_.stepNs ? aboveRun_ + 1 : 0;
    return aboveRun_ >= rules_.stepRun;
}

bool ClockModel::OffMarkLine(std::uint64_t sample, std::int64_t mark) const {
    if (!est_.markLinear || count_ == 0) return false;
    const Pair& last = At(count_ - 1);
    const double expect = static_cast<double>(last.mark) +
                          static_cast<double>(sample - last.sample) * est_.markTicksPerSample;
    return std::fabs(static_cast<double>(mark) - expect) > rules_.markToleranceTicks;
}

void ClockModel::Add(std::uint64_t sample, std::int64_t hostNs, std::uint32_t timerMark,
                     std::uint32_t epoch) {
    if (!any_ || epoch != est_.epoch) NewSegment(epoch);
    if (count_ > 0 && sample <= lastSample_) return;
    if (count_ > 0 && IsStep(sample, hostNs)) NewSegment(epoch);
    // The mark counts on from the segment's previous pair, modulo 2^32 (a
    // step of more than 2^31 ticks reads as one back).
    std::int64_t mark = timerMark;
    if (count_ > 0) {
        mark = markUnwrapped_ + static_cast<std::int32_t>(timerMark - lastMark_);
        // A lone pair off a linear mark's line is misplaced; a run of them
        // means the mark was not linear after all.
        if (OffMarkLine(sample, mark) && ++offMarkRun_ < rules_.markRejectRun) {
            ++est_.markRejected;
            return;
        }
        if (offMarkRun_ >= rules_.markRejectRun) est_.markLinear = false;
        offMarkRun_ = 0;
    }
    lastSample_ = sample;
    lastMark_ = timerMark;
    markUnwrapped_ = mark;
    if (count_ == ring_.size()) {
        first_ = (first_ + 1) % ring_.size();
        --count_;
    }
    ring_[(first_ + count_) % ring_.size()] = {sample, hostNs, mark};
    ++count_;
    ++segmentPairs_;
    if (++sinceFit_ >= rules_.refitEvery || segmentPairs_ <= rules_.settlePairs) Refit();
}

void ClockModel::Refit() {
    sinceFit_ = 0;
    FitEnvelope();
    FitMark();
}

void ClockModel::FitEnvelope() {
    est_.pairs = count_;
    est_.valid = count_ >= 2;
    if (count_ == 0) return;
    const Pair& p0 = At(0);
    if (count_ == 1) {
        est_.originSample = p0.sample;
        est_.originNs = p0.hostNs;
        est_.rateHz = nominal_;
        return;
    }
    // The window in order, relative to its first pair (the ring read once).
    double meanX = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const Pair& p = At(i);
        xs_[i] = static_cast<double>(p.sample - p0.sample);
        ys_[i] = static_cast<double>(p.hostNs - p0.hostNs);
        meanX += xs_[i];
    }
    meanX /= static_cast<double>(count_);
    const double* x = xs_.data();
    const double* y = ys_.data();
    // The lower convex hull, the pairs being in increasing sample order.
    std::size_t h = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        while (h >= 2) {
            const std::size_t a = hull_[h - 2], b = hull_[h - 1];
            const double cross = (x[b] - x[a]) * (y[i] - y[a]) - (y[b] - y[a]) * (x[i] - x[a]);
            if (cross > 0) break;
            --h;
        }
        hull_[h++] = i;
    }
    // The hull edge over the mean minimises the delays above it.
    std::size_t e = 0;
    while (e + 2 < h && x[hull_[e + 1]] < meanX) ++e;
    const std::size_t a = hull_[e], b = hull_[e + 1];
    const double nsPerSample = (y[b] - y[a]) / (x[b] - x[a]);
    est_.rateHz = nsPerSample > 0 ? 1e9 / nsPerSample : nominal_;
    est_.driftPpm = (est_.rateHz / nominal_ - 1) * 1e6;
    est_.originSample = At(a).sample;
    est_.originNs = At(a).hostNs;
    const double slope = 1e9 / est_.rateHz;
    double sum = 0, sumSq = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const double r = y[i] - y[a] - (x[i] - x[a]) * slope;
        sum += r;
        sumSq += r * r;
    }
    const double n = static_cast<double>(count_);
    const double mean = sum / n;
    est_.jitterNs = std::sqrt(std::fmax(0.0, sumSq / n - mean * mean));
}

void ClockModel::FitMark() {
    est_.markLinear = false;
    est_.markTicksPerSample = est_.markRateHz = 0;
    if (count_ < rules_.markPairs) return;
    const Pair& p0 = At(0);
    const Pair& pn = At(count_ - 1);
    const double k =
        static_cast<double>(pn.mark - p0.mark) / static_cast<double>(pn.sample - p0.sample);
    if (!(k > 0)) return;
    for (std::size_t i = 1; i + 1 < count_; ++i) {
        const Pair& p = At(i);
        const double expect =
            static_cast<double>(p0.mark) + static_cast<double>(p.sample - p0.sample) * k;
        if (std::fabs(static_cast<double>(p.mark) - expect) > rules_.markToleranceTicks) return;
    }
    est_.markLinear = true;
    est_.markTicksPerSample = k;
    est_.markRateHz = k * est_.rateHz;
}

}  // namespace korvat::acquire
