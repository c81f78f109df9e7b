#include "acquire/clock_model.h"

#include <algorithm>
#include <cmath>

namespace korvat::acquire {
namespace {

// Twice the signed area of a, b, c with b and c taken from a: above zero
// when c lies left of the line a to b.
double Cross(double bx, double by, double cx, double cy) {
    return bx * cy - by * cx;
}

double Diff(std::uint64_t a, std::uint64_t b) {
    return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}
double Diff(std::int64_t a, std::int64_t b) {
    return static_cast<double>(a - b);
}

// Appends v to the hull h of n vertices (in increasing sample order): a lower
// hull keeps only left turns, an upper one only right turns.
template <class V>
void Append(V* h, std::size_t& n, const V& v, bool lower) {
    while (n >= 2) {
        const V& a = h[n - 2];
        const V& b = h[n - 1];
        const double c = Cross(Diff(b.sample, a.sample), Diff(b.value, a.value),
                               Diff(v.sample, a.sample), Diff(v.value, a.value));
        if (lower ? c > 0 : c < 0) break;
        --n;
    }
    h[n++] = v;
}

}  // namespace

void ClockModel::Combine(Moments& all, const Moments& m, double shiftX, double shiftY) {
    // Chan et al.'s pairwise update; m's x and y are shiftX and shiftY on.
    if (m.n == 0) return;
    const double total = all.n + m.n;
    const double dx = shiftX + m.meanX - all.meanX, dy = shiftY + m.meanY - all.meanY;
    const double w = all.n * m.n / total;
    all.meanX += dx * m.n / total;
    all.meanY += dy * m.n / total;
    all.m2x += m.m2x + dx * dx * w;
    all.m2y += m.m2y + dy * dy * w;
    all.cxy += m.cxy + dx * dy * w;
    all.n = total;
}

ClockModel::ClockModel(double nominalRateHz, const ClockRules& rules)
    : nominal_(nominalRateHz), nominalNs_(1e9 / nominalRateHz), rules_(rules) {
    if (rules_.history < 2) rules_.history = 2;
    if (rules_.refitEvery == 0) rules_.refitEvery = 1;
    // At least eight stretches in the history, so that the one leaving is a
    // small part of it.
    stretchPairs_ = std::clamp<std::size_t>(rules_.history / 8, 1, 128);
    open_.resize(stretchPairs_);
    closed_.resize(rules_.history / stretchPairs_ + 1);
    for (std::size_t k = 0; k < kHulls; ++k) {
        openHull_[k].resize(stretchPairs_);
        rings_[k].v.resize(rules_.history + stretchPairs_);
        closedHull_[k].resize(rules_.history);
    }
    merged_.resize(rules_.history);
    est_.rateHz = nominal_;
}

void ClockModel::NewSegment(std::uint32_t epoch) {
    if (any_) ++est_.segment;
    any_ = true;
    openCount_ = closedFirst_ = closedCount_ = 0;
    for (VertexRing& r : rings_) r.first = r.count = 0;
    closedDirty_ = true;
    count_ = sinceFit_ = aboveRun_ = segmentPairs_ = offMarkRun_ = 0;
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
    return static_cast<double>(est_.originNs) + Diff(sample, est_.originSample) * 1e9 / rate;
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
    const double expect = static_cast<double>(markUnwrapped_) +
                          static_cast<double>(sample - lastSample_) * est_.markTicksPerSample;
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
    Push(sample, hostNs, mark);
    ++segmentPairs_;
    if (++sinceFit_ >= rules_.refitEvery || segmentPairs_ <= rules_.settlePairs) Refit();
}

void ClockModel::Push(std::uint64_t sample, std::int64_t hostNs, std::int64_t mark) {
    if (count_ == rules_.history) {
        const Stretch& old = ClosedAt(0);
        count_ -= old.pairs;
        for (std::size_t k = 0; k < kHulls; ++k) {
            VertexRing& r = rings_[k];
            r.first = (r.first + old.vertices[k]) % r.v.size();
            r.count -= old.vertices[k];
        }
        closedFirst_ = (closedFirst_ + 1) % closed_.size();
        --closedCount_;
        closedDirty_ = true;
    }
    open_[openCount_++] = {sample, hostNs, mark};
    ++count_;
    if (openCount_ == stretchPairs_) CloseStretch();
}

void ClockModel::SummarizeOpen() {
    const Pair& p0 = open_[0];
    Moments m;
    for (std::size_t k = 0; k < kHulls; ++k) openVertices_[k] = 0;
    for (std::size_t i = 0; i < openCount_; ++i) {
        const Pair& p = open_[i];
        // Welford's running moments.
        const double x = static_cast<double>(p.sample - p0.sample);
        const double y = static_cast<double>(p.hostNs - p0.hostNs) - x * nominalNs_;
        m.n += 1;
        const double dx = x - m.meanX, dy = y - m.meanY;
        m.meanX += dx / m.n;
        m.meanY += dy / m.n;
        m.m2x += dx * (x - m.meanX);
        m.m2y += dy * (y - m.meanY);
        m.cxy += dx * (y - m.meanY);
        Append(openHull_[kLower].data(), openVertices_[kLower], Vertex{p.sample, p.hostNs}, true);
        Append(openHull_[kMarkLower].data(), openVertices_[kMarkLower], Vertex{p.sample, p.mark},
               true);
        Append(openHull_[kMarkUpper].data(), openVertices_[kMarkUpper], Vertex{p.sample, p.mark},
               false);
    }
    openMoments_ = m;
}

void ClockModel::CloseStretch() {
    SummarizeOpen();
    Stretch& s = closed_[(closedFirst_ + closedCount_++) % closed_.size()];
    s.sample0 = open_[0].sample;
    s.host0 = open_[0].hostNs;
    s.mark0 = open_[0].mark;
    s.pairs = openCount_;
    s.moments = openMoments_;
    for (std::size_t k = 0; k < kHulls; ++k) {
        VertexRing& r = rings_[k];
        for (std::size_t i = 0; i < openVertices_[k]; ++i)
            r.v[(r.first + r.count++) % r.v.size()] = openHull_[k][i];
        s.vertices[k] = openVertices_[k];
    }
    openCount_ = 0;
    SummarizeOpen();  // of none
    closedDirty_ = true;
}

void ClockModel::MergeClosed() {
    if (!closedDirty_) return;
    closedDirty_ = false;
    for (std::size_t k = 0; k < kHulls; ++k) {
        const VertexRing& r = rings_[k];
        std::size_t& h = closedVertices_[k];
        h = 0;
        for (std::size_t i = 0; i < r.count; ++i)
            Append(closedHull_[k].data(), h, r.At(i), k != kMarkUpper);
    }
    closedMoments_ = Moments{};
    if (closedCount_ == 0) return;
    const Stretch& first = ClosedAt(0);
    for (std::size_t i = 0; i < closedCount_; ++i) {
        const Stretch& s = ClosedAt(i);
        const double shiftX = static_cast<double>(s.sample0 - first.sample0);
        Combine(closedMoments_, s.moments, shiftX,
                static_cast<double>(s.host0 - first.host0) - shiftX * nominalNs_);
    }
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
    SummarizeOpen();
    const std::uint64_t sample0 = closedCount_ > 0 ? ClosedAt(0).sample0 : open_[0].sample;
    const std::int64_t host0 = closedCount_ > 0 ? ClosedAt(0).host0 : open_[0].hostNs;
    if (count_ == 1) {
        est_.originSample = sample0;
        est_.originNs = host0;
        est_.rateHz = nominal_;
        return;
    }
    // The window's lower hull is the lower hull of its stretches' hulls, in
    // order; its moments are theirs combined, x and y taken from the
    // window's first pair.
    MergeClosed();
    std::size_t h = 0;
    for (std::size_t i = 0; i < closedVertices_[kLower]; ++i)
        Append(merged_.data(), h, closedHull_[kLower][i], true);
    for (std::size_t i = 0; i < openVertices_[kLower]; ++i)
        Append(merged_.data(), h, openHull_[kLower][i], true);
    Moments all = closedMoments_;
    if (openCount_ > 0) {
        const double shiftX = static_cast<double>(open_[0].sample - sample0);
        Combine(all, openMoments_, shiftX,
                static_cast<double>(open_[0].hostNs - host0) - shiftX * nominalNs_);
    }
    // The hull edge over the mean minimises the delays above it.
    const auto x = [&](std::size_t i) { return Diff(merged_[i].sample, sample0); };
    std::size_t e = 0;
    while (e + 2 < h && x(e + 1) < all.meanX) ++e;
    const Vertex& a = merged_[e];
    const Vertex& b = merged_[e + 1];
    const double nsPerSample = Diff(b.value, a.value) / Diff(b.sample, a.sample);
    est_.rateHz = nsPerSample > 0 ? 1e9 / nsPerSample : nominal_;
    est_.driftPpm = (est_.rateHz / nominal_ - 1) * 1e6;
    est_.originSample = a.sample;
    est_.originNs = a.value;
    // The delays above the envelope are y less the envelope's slope (against
    // the nominal one) times x, plus a constant.
    const double k = 1e9 / est_.rateHz - nominalNs_;
    const double var = (all.m2y - 2 * k * all.cxy + k * k * all.m2x) / all.n;
    est_.jitterNs = std::sqrt(std::fmax(0.0, var));
}

void ClockModel::FitMark() {
    est_.markLinear = false;
    est_.markTicksPerSample = est_.markRateHz = 0;
    if (count_ < rules_.markPairs) return;
    MergeClosed();
    const std::uint64_t sample0 = closedCount_ > 0 ? ClosedAt(0).sample0 : open_[0].sample;
    const std::int64_t mark0 = closedCount_ > 0 ? ClosedAt(0).mark0 : open_[0].mark;
    const double k =
        static_cast<double>(markUnwrapped_ - mark0) / static_cast<double>(lastSample_ - sample0);
    if (!(k > 0)) return;
    // Every pair lies within the tolerance of the line from the first pair to
    // the last when every vertex of the stretches' hulls does.
    const auto off = [&](const Vertex& v) {
        const double expect =
            static_cast<double>(mark0) + static_cast<double>(v.sample - sample0) * k;
        return std::fabs(static_cast<double>(v.value) - expect) > rules_.markToleranceTicks;
    };
    for (const Hull which : {kMarkLower, kMarkUpper}) {
        for (std::size_t i = 0; i < closedVertices_[which]; ++i)
            if (off(closedHull_[which][i])) return;
        for (std::size_t i = 0; i < openVertices_[which]; ++i)
            if (off(openHull_[which][i])) return;
    }
    est_.markLinear = true;
    est_.markTicksPerSample = k;
    est_.markRateHz = k * est_.rateHz;
}

}  // namespace korvat::acquire
