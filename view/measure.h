// What a scope measures on the samples of a window: min, max, mean, RMS,
// frequency where the signal is periodic, and the magnitude spectrum.
#pragma once

#include <cstddef>
#include <vector>

#include "view/figures.h"
#include "view/history.h"

namespace korvat::view {

// Over every run of the window; no interval spans a gap.
Measures Measure(const SampleWindow& w, double sampleRate);

struct Spectrum {
    double sampleRate = 0;
    std::size_t samples = 0;  // of the newest run, Hann-windowed
    std::size_t fftSize = 0;  // zero-padded to a power of two
    double binHz = 0;
    double maxHz = 0;                  // the last point's upper edge
    double pointHz = 0;                // width of each point
    std::vector<float> db;             // per point: the largest bin in it, dB re 1 V RMS
    double peakHz = 0, peakDb = -200;  // largest bin above DC, interpolated
};

// The spectrum of the newest run of w (the samples after the last gap), up
// to maxHz (0 or more than half the rate: half the rate), as at most points
// points. A sine of amplitude A shows at 20 log10(A / sqrt 2); DC at
// 20 log10 |DC|.
Spectrum ComputeSpectrum(const SampleWindow& w, double sampleRate, double maxHz,
                         std::size_t points);

}  // namespace korvat::view
