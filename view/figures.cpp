#include "view/figures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvat::view {

void Totals::Add(const Totals& o) {
    if (o.samples == 0) return;
    if (samples == 0) {
        *this = o;
        return;
    }
    samples += o.samples;
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    sum += o.sum;
    squares += o.squares;
}

Totals Summarise(const float* v, std::size_t n) {
    Totals t;
    t.samples = n;
    if (n == 0) return t;
    // Four samples a step in vectors (GCC's and Clang's own, on every
    // target): the sums in doubles, as exact as one at a time.
    using F4 = float __attribute__((vector_size(16)));
    using D2 = double __attribute__((vector_size(16)));
    F4 lo = {v[0], v[0], v[0], v[0]}, hi = lo;
    D2 sum0 = {}, sum1 = {}, sq0 = {}, sq1 = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        F4 x;
        std::memcpy(&x, v + i, sizeof x);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        const D2 a = {x[0], x[1]}, b = {x[2], x[3]};
        sum0 += a;
        sum1 += b;
        sq0 += a * a;
        sq1 += b * b;
    }
    float mn = lo[0], mx = hi[0];
    for (int k = 1; k < 4; ++k) {
        mn = lo[k] < mn ? lo[k] : mn;
        mx = hi[k] > mx ? hi[k] : mx;
    }
    double sum = (sum0[0] + sum0[1]) + (sum1[0] + sum1[1]);
    double sq = (sq0[0] + sq0[1]) + (sq1[0] + sq1[1]);
    for (; i < n; ++i) {
        const float x = v[i];
        mn = x < mn ? x : mn;
        mx = x > mx ? x : mx;
        sum += x;
        sq += static_cast<double>(x) * x;
    }
    t.min = mn;
    t.max = mx;
    t.sum = sum;
    t.squares = sq;
    return t;
}

Crossings::Crossings(double min, double max)
    : mid_((min + max) / 2), low_(mid_ - (max - min) / 10), high_(mid_ + (max - min) / 10) {}

void Crossings::BeginRun() {
    armed_ = false;
    begun_ = false;
    up_ = -1;
    last_ = -1;
}

void Crossings::Take(const float* v, std::size_t n) {
    for (std::size_t j = 0; j < n && !settled_; ++j, ++index_) {
        const double x = v[j];
        if (x <= low_) {
            armed_ = true;
            up_ = -1;
        } else if (armed_) {
            if (up_ < 0 && x >= mid_ && begun_) {
                const double p = prev_;
                up_ = static_cast<double>(index_ - 1) + (mid_ - p) / (x - p);
            }
            if (x >= high_ && up_ >= 0) {
                if (last_ >= 0) Interval(up_ - last_);
                last_ = up_;
                armed_ = false;
            }
        }
        prev_ = x;
        begun_ = true;
    }
}

bool Crossings::Idle(float min, float max) const {
    // Disarmed, only a low sample arms; armed, a sample at the middle
    // crosses; crossed, a high one counts it and a low one starts over.
    if (!armed_) return min > low_;
    if (up_ < 0) return max < mid_;
    return min > low_ && max < high_;
}

void Crossings::Skip(std::size_t n, float last) {
    if (n == 0) return;
    index_ += n;
    prev_ = last;
    begun_ = true;
}

void Crossings::Interval(double d) {
    intervals_.push_back(d);
    shortest_ = intervals_.size() == 1 ? d : std::min(shortest_, d);
    longest_ = std::max(longest_, d);
    // Within 10 % of one median m: 0.9 m <= d <= 1.1 m, a ratio of 1.22 at
    // most; beyond 1.25 no rounding of the test below can hold both.
    settled_ = longest_ > 1.25 * shortest_;
}

double Crossings::FrequencyHz(double sampleRate) const {
    if (settled_ || intervals_.size() < 2) return 0;
    std::vector<double> sorted = intervals_;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    double total = 0;
    for (const double d : intervals_) {
        if (std::abs(d - median) > 0.1 * median) return 0;
        total += d;
    }
    return sampleRate * static_cast<double>(intervals_.size()) / total;
}

}  // namespace korvat::view
