#include "view/measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace korvat::view {

namespace {

constexpr double kFloorDb = -200;

double Db(double rms) {
    return rms > 1e-10 ? 20 * std::log10(rms) : kFloorDb;
}

// In-place iterative radix-2 FFT; x.size() is a power of two.
void Fft(std::vector<std::complex<double>>& x) {
    const std::size_t n = x.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double a = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(a), std::sin(a));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1, 0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                // Recomputed now and then: the product drifts over long runs.
                w = (k & 63) == 63 ? std::polar(1.0, a * static_cast<double>(k + 1)) : w * step;
            }
        }
    }
}

}  // namespace

Measures Measure(const SampleWindow& w, double sampleRate) {
    Measures m;
    const std::vector<float>& v = w.volts;
    m.samples = v.size();
    if (v.empty()) return m;
    // Four lanes apart, so that no step waits for the one before (a window
    // at the top rate is millions of samples).
    constexpr std::size_t kLanes = 4;
    float lo[kLanes], hi[kLanes];
    double sum[kLanes] = {}, sq[kLanes] = {};
    std::fill(std::begin(lo), std::end(lo), v[0]);
    std::fill(std::begin(hi), std::end(hi), v[0]);
    auto take = [&](std::size_t k, float x) {
        lo[k] = std::min(lo[k], x);
        hi[k] = std::max(hi[k], x);
        sum[k] += x;
        sq[k] += static_cast<double>(x) * x;
    };
    const std::size_t whole = v.size() / kLanes * kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) take(k, v[i + k]);
    for (std::size_t i = whole; i < v.size(); ++i) take(0, v[i]);
    m.min = *std::min_element(std::begin(lo), std::end(lo));
    m.max = *std::max_element(std::begin(hi), std::end(hi));
    m.mean = (sum[0] + sum[1] + sum[2] + sum[3]) / static_cast<double>(v.size());
    m.rms = std::sqrt((sq[0] + sq[1] + sq[2] + sq[3]) / static_cast<double>(v.size()));
    const double lo0 = m.min, hi0 = m.max;
    if (!(hi0 > lo0) || !(sampleRate > 0)) return m;

    const double mid = (lo0 + hi0) / 2, hyst = (hi0 - lo0) / 10;
    std::vector<double> intervals;
    for (std::size_t r = 0; r < w.runs.size(); ++r) {
        const std::size_t a = w.RunBegin(r), b = w.RunEnd(r);
        bool armed = false;
        double up = -1, last = -1;  // the latest pass above mid; the latest crossing
        for (std::size_t i = a; i < b; ++i) {
            const double x = v[i];
            if (x <= mid - hyst) {
                armed = true;
                up = -1;
            } else if (armed) {
                if (up < 0 && x >= mid && i > a) {
                    const double p = v[i - 1];
                    up = static_cast<double>(i - 1) + (mid - p) / (x - p);
                }
                if (x >= mid + hyst && up >= 0) {
                    if (last >= 0) intervals.push_back(up - last);
                    last = up;
                    armed = false;
                }
            }
        }
    }
    if (intervals.size() < 2) return m;
    std::vector<double> sorted = intervals;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    double total = 0;
    for (const double d : intervals) {
        if (std::abs(d - median) > 0.1 * median) return m;
        total += d;
    }
    m.frequencyHz = sampleRate * static_cast<double>(intervals.size()) / total;
    return m;
}

Spectrum ComputeSpectrum(const SampleWindow& w, double sampleRate, double maxHz,
                         std::size_t points) {
    Spectrum s;
    s.sampleRate = sampleRate;
    if (w.runs.empty() || !(sampleRate > 0) || points == 0) return s;
    const std::size_t from = w.RunBegin(w.runs.size() - 1), to = w.volts.size();
    const std::size_t n = to - from;
    if (n < 16) return s;
    std::size_t size = 1;
    while (size < n) size <<= 1;
    std::vector<std::complex<double>> x(size);
    double gain = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(n));
        gain += h;
        x[i] = w.volts[from + i] * h;
    }
    Fft(x);
    s.samples = n;
    s.fftSize = size;
    s.binHz = sampleRate / static_cast<double>(size);
    const std::size_t half = size / 2;
    const double nyquist = sampleRate / 2;
    const double top = maxHz > 0 && maxHz < nyquist ? maxHz : nyquist;
    const std::size_t bins =
        std::min(half, static_cast<std::size_t>(std::floor(top / s.binHz))) + 1;
    // RMS of each bin's sine: twice the magnitude over the window's gain,
    // over sqrt 2; DC is its magnitude over the gain.
    std::vector<double> db(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const double mag = std::abs(x[k]) / gain;
        db[k] = Db(k == 0 ? mag : mag * std::numbers::sqrt2);
    }
    const std::size_t count = std::min(points, bins);
    s.db.resize(count);
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t a = p * bins / count, b = std::max(a + 1, (p + 1) * bins / count);
        s.db[p] = static_cast<float>(*std::max_element(db.begin() + a, db.begin() + b));
    }
    s.pointHz = static_cast<double>(bins) * s.binHz / static_cast<double>(count);
    s.maxHz = static_cast<double>(bins) * s.binHz;
    // Beyond the Hann window's main lobe around DC.
    const std::size_t skip = 2 * size / n + 1;
    if (bins > skip + 1) {
        std::size_t k = skip;
        for (std::size_t i = skip; i < bins; ++i)
            if (db[i] > db[k]) k = i;
        double shift = 0;
        if (k > 0 && k + 1 < bins) {
            // A parabola through the peak and its neighbours, in dB.
            const double a = db[k - 1], b = db[k], c = db[k + 1];
            const double d = a - 2 * b + c;
            if (d < 0) shift = std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
            s.peakDb = b - 0.25 * (a - c) * shift;
        } else {
            s.peakDb = db[k];
        }
        s.peakHz = (static_cast<double>(k) + shift) * s.binHz;
    }
    return s;
}

}  // namespace korvat::view
