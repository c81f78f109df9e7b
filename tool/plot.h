// A picture of a recording: one strip per channel with time and volt axes,
// as SVG. The CSV is read twice (once to count it, once to reduce each
// channel to a min/max envelope per pixel column), so any length fits in
// memory.
#pragma once

#include <string>
#include <vector>

namespace korvat::tool {

struct Envelope {
    std::vector<unsigned> channels;
    double t0 = 0, t1 = 0;  // seconds
    std::size_t columns = 0;
    std::size_t rows = 0;
    // Per channel, per column: lowest and highest volts (NaN where none).
    std::vector<std::vector<float>> lo, hi;
    std::vector<float> min, max;  // per channel, over the whole recording
};

// Reads a CSV written by `korvat acquire`; channels: which to keep (empty:
// all in the file), columns: the plot's width in pixels.
Envelope ReadEnvelope(const std::string& csvPath, const std::vector<unsigned>& channels,
                      std::size_t columns);

struct PlotStyle {
    int width = 1000;      // pixels
    int stripHeight = 70;  // pixels per channel
    std::string title;
};

std::string RenderSvg(const Envelope& e, const PlotStyle& style);

// Plot area width for a picture width (the margins taken off).
std::size_t PlotColumns(int width);

}  // namespace korvat::tool
