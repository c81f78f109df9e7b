// A picture of a recording: one strip per channel with time and volt axes,
// as SVG. A recording (CSV or HDF5, as `korvat acquire` writes them) is read
// twice: once to check it and find its time span, once to reduce each
// channel to a min/max envelope per pixel column, so any length fits in
// memory.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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
    // Per channel: its name and unit as the file gives them ("" where none).
    std::vector<std::string> captions;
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

// Seconds of a recording to draw: the rows with start <= time <= end.
struct TimeWindow {
    double start = -std::numeric_limits<double>::infinity();
    double end = std::numeric_limits<double>::infinity();
    bool Holds(double t) const { return t >= start && t <= end; }
};

// One file's rows in order, read twice: once to check every row, then for
// the values. Failure, naming the file and the row, for a bad one.
class RowSource {
  public:
    virtual ~RowSource() = default;
    // In the file's column order.
    virtual const std::vector<unsigned>& Channels() const = 0;
    // The run the file is of ("" where it does not say).
    virtual const std::string& RunId() const = 0;
    virtual void Scan(const std::function<void(double)>& time) = 0;
    // Time and the values of the columns kept (NaN where lost).
    virtual void Feed(const std::vector<std::size_t>& kept,
                      const std::function<void(double, const float*)>& row) = 0;
};
std::unique_ptr<RowSource> OpenCsvRows(const std::string& path);
// group: one board's group of an instrument file ("boardN"), "" for a
// single board's file; Failure for an instrument file without one.
std::unique_ptr<RowSource> OpenHdf5Rows(const std::string& path, const std::string& group);

// Reads a recording, CSV or HDF5 (told apart by their first bytes), in one
// file or in the segments of a split run, in order (files::RecordingFiles);
// channels: which to keep (empty: all in the file), columns: the plot's
// width in pixels, window: the seconds drawn, group: the board of an HDF5
// instrument file (its time is the instrument's common timeline). Throws
// Failure, with the line for a malformed CSV row, for segments of
// different runs or channels, and for a window that holds no samples.
Envelope ReadEnvelope(const std::vector<std::string>& files, const std::vector<unsigned>& channels,
                      std::size_t columns, const TimeWindow& window = {},
                      const std::string& group = {});

struct PlotStyle {
    int width = 1000;      // pixels
    int stripHeight = 70;  // pixels per channel
    std::string title;
};

std::string RenderSvg(const Envelope& e, const PlotStyle& style);

// Plot area width for a picture width (the margins taken off).
std::size_t PlotColumns(int width);

}  // namespace korvat::tool
