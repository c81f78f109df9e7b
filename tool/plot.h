// A picture of a recording: one strip per channel with time and volt axes,
// as SVG. A recording (CSV or HDF5, as `korvat acquire` writes them) is read
// twice: once to check it and find its time span, once to reduce each
// channel to a min/max envelope per pixel column, so any length fits in
// memory.
#pragma once

#include <cstdint>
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
    // Per channel, per column: a lost sample fell in it; the line must not
    // bridge from the column before.
    std::vector<std::vector<std::uint8_t>> lost, breakBefore;
    std::vector<float> min, max;  // per channel, over the whole recording
};

// Reduces rows, in increasing time within [t0, t1], to an envelope.
class EnvelopeBuilder {
  public:
    EnvelopeBuilder(std::vector<unsigned> channels, double t0, double t1, std::size_t columns);
    // One value per channel; NaN where the sample was lost.
    void Add(double t, const float* values);
    Envelope Take() { return std::move(e_); }

  private:
    Envelope e_;
    double span_;
    std::vector<std::uint8_t> lostSince_;  // per channel: a loss since its last value
};

// Of the channels a file holds (in its column order), the columns to draw:
// wanted (empty: all) in the file's order. Throws Failure for a channel the
// file repeats or lacks.
std::vector<std::size_t> SelectColumns(const std::string& path, const std::vector<unsigned>& inFile,
                                       const std::vector<unsigned>& wanted);

// Reads a recording, CSV or HDF5 (told apart by its first bytes);
// channels: which to keep (empty: all in the file), columns: the plot's
// width in pixels. Throws Failure, with the line for a malformed CSV row.
Envelope ReadEnvelope(const std::string& path, const std::vector<unsigned>& channels,
                      std::size_t columns);
Envelope ReadCsvEnvelope(const std::string& path, const std::vector<unsigned>& channels,
                         std::size_t columns);
Envelope ReadHdf5Envelope(const std::string& path, const std::vector<unsigned>& channels,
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
