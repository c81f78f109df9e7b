// Reading a CSV recording for the plot: `#` comment lines, a header
// "time [s],chN [V],..." (csv_cells.h), then rows whose cells are numbers, or empty where
// a block was lost. Anything else is reported with its line number.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "files/csv_cells.h"
#include "tool/args.h"
#include "tool/plot.h"

namespace korvat::tool {

using files::csv::Parse;
using files::csv::Shown;
using files::csv::Split;

namespace {

class LineReader {
  public:
    explicit LineReader(const std::string& path) : path_(path), in_(path, std::ios::binary) {
        if (!in_)
            throw Failure("cannot read " + path + ": " + std::generic_category().message(errno));
    }
    // The next line that is neither empty nor a comment.
    bool Next(std::string& line) {
        for (;;) {
            const files::csv::LineRead r = files::csv::ReadLine(in_, buf_, line);
            if (r == files::csv::LineRead::kEnd) return false;
            ++number_;
            if (r == files::csv::LineRead::kTooLong)
                throw Bad("is longer than a recording's lines");
            if (!line.empty() && line[0] != '#') return true;
        }
    }
    // A failure that names the line read last.
    Failure Bad(const std::string& what) const {
        return Failure(path_ + " line " + std::to_string(number_) + ": " + what);
    }
    void Rewind(std::streampos to, std::size_t number) {
        in_.clear();
        in_.seekg(to);
        number_ = number;
    }
    std::streampos Position() { return in_.tellg(); }
    std::size_t Number() const { return number_; }

  private:
    std::string path_;
    std::ifstream in_;
    std::vector<char> buf_;
    std::size_t number_ = 0;
};

}  // namespace

Envelope ReadCsvEnvelope(const std::string& path, const std::vector<unsigned>& channels,
                         std::size_t columns) {
    LineReader in(path);
    std::string line;
    std::vector<std::string_view> cells;
    if (!in.Next(line)) throw Failure(path + " is empty");
    Split(line, cells);
    if (cells[0].substr(0, 4) != "time")
        throw Failure(path + " is not a korvat recording (its header does not start with time)");
    const std::size_t width = cells.size();
    files::csv::Header header;
    if (const std::string why = files::csv::ReadHeader(cells, &header); !why.empty())
        throw in.Bad(why);
    // The volts columns, cells 1 to n; physical values follow them.
    const std::vector<unsigned>& inFile = header.channels;
    const std::vector<std::size_t> kept = SelectColumns(path, inFile, channels);

    // First pass: every row checked, and the time span.
    const auto body = in.Position();
    const std::size_t bodyLine = in.Number();
    double t0 = 0, t1 = 0;
    std::size_t rows = 0;
    while (in.Next(line)) {
        Split(line, cells);
        if (cells.size() != width)
            throw in.Bad(std::to_string(cells.size()) + " cells, the header has " +
                         std::to_string(width));
        double t = 0;
        if (!Parse(cells[0], t)) throw in.Bad("time " + Shown(cells[0]) + " is not a number");
        if (rows > 0 && !(t > t1))
            throw in.Bad("time " + Shown(cells[0]) + " does not come after the row before");
        for (std::size_t k = 1; k < width; ++k) {
            double v = 0;
            if (!cells[k].empty() && (!Parse(cells[k], v) || std::abs(v) > FLT_MAX))
                throw in.Bad("cell " + std::to_string(k + 1) + " " + Shown(cells[k]) +
                             " is not a number of volts");
        }
        if (rows == 0) t0 = t;
        t1 = t;
        ++rows;
    }
    if (rows == 0) throw Failure(path + " holds no samples");
    if (!std::isfinite(t1 - t0)) throw Failure(path + ": its times span too far to draw");

    // Second pass: the envelope.
    std::vector<unsigned> drawn;
    drawn.reserve(kept.size());
    for (std::size_t k : kept) drawn.push_back(inFile[k]);
    EnvelopeBuilder b(drawn, t0, t1, columns);
    std::vector<float> values(kept.size());
    in.Rewind(body, bodyLine);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    while (in.Next(line)) {
        Split(line, cells);
        double t = 0, v = 0;
        Parse(cells[0], t);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const std::string_view cell = cells[kept[k] + 1];
            values[k] = !cell.empty() && Parse(cell, v) ? static_cast<float>(v) : nan;
        }
        b.Add(t, values.data());
    }
    return b.Take();
}

}  // namespace korvat::tool
