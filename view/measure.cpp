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
    m.runs = w.runs.size();
    m.end = w.end;
    if (v.empty()) return m;
    const Totals t = Summarise(v.data(), v.size());
    m.min = t.min;
    m.max = t.max;
    m.mean = t.sum / static_cast<double>(v.size());
    m.rms = std::sqrt(t.squares / static_cast<double>(v.size()));
    if (!(m.max > m.min) || !(sampleRate > 0)) return m;
    Crossings c(m.min, m.max);
    for (std::size_t r = 0; r < w.runs.size(); ++r) {
        c.BeginRun();
        c.Take(v.data() + w.RunBegin(r), w.RunEnd(r) - w.RunBegin(r));
    }
    m.frequencyHz = c.FrequencyHz(sampleRate);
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
