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
            if (line.rfind(kRunIdLine, 0) == 0) runId_ = line.substr(sizeof kRunIdLine - 1);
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
    // The `# run_id:` line's value, once read past.
    const std::string& RunId() const { return runId_; }

  private:
    std::string path_;
    std::ifstream in_;
    std::vector<char> buf_;
    std::size_t number_ = 0;
    std::string runId_;
    static constexpr char kRunIdLine[] = "# run_id: ";
};

}  // namespace

namespace {

class CsvRows final : public RowSource {
  public:
    explicit CsvRows(const std::string& path) : path_(path), in_(path) {
        std::string line;
        std::vector<std::string_view> cells;
        if (!in_.Next(line)) throw Failure(path + " is empty");
        Split(line, cells);
        if (cells[0].substr(0, 4) != "time")
            throw Failure(path +
                          " is not a korvat recording (its header does not start with time)");
        width_ = cells.size();
        if (const std::string why = files::csv::ReadHeader(cells, &header_); !why.empty())
            throw in_.Bad(why);
        body_ = in_.Position();
        bodyLine_ = in_.Number();
    }

    // The volts columns, cells 1 to n; physical values follow them.
    const std::vector<unsigned>& Channels() const override { return header_.channels; }
    const std::string& RunId() const override { return in_.RunId(); }

    void Scan(const std::function<void(double)>& time) override {
        std::string line;
        std::vector<std::string_view> cells;
        bool any = false;
        double last = 0;
        in_.Rewind(body_, bodyLine_);
        while (in_.Next(line)) {
            Split(line, cells);
            if (cells.size() != width_)
                throw in_.Bad(std::to_string(cells.size()) + " cells, the header has " +
                              std::to_string(width_));
            double t = 0;
            if (!Parse(cells[0], t)) throw in_.Bad("time " + Shown(cells[0]) + " is not a number");
            if (any && !(t > last))
                throw in_.Bad("time " + Shown(cells[0]) + " does not come after the row before");
            for (std::size_t k = 1; k < width_; ++k) {
                double v = 0;
                if (!cells[k].empty() && (!Parse(cells[k], v) || std::abs(v) > FLT_MAX))
                    throw in_.Bad("cell " + std::to_string(k + 1) + " " + Shown(cells[k]) +
                                  " is not a number of volts");
            }
            any = true;
            last = t;
            time(t);
        }
    }

    void Feed(const std::vector<std::size_t>& kept,
              const std::function<void(double, const float*)>& row) override {
        std::string line;
        std::vector<std::string_view> cells;
        std::vector<float> values(kept.size());
        const float nan = std::numeric_limits<float>::quiet_NaN();
        in_.Rewind(body_, bodyLine_);
        while (in_.Next(line)) {
            Split(line, cells);
            double t = 0, v = 0;
            Parse(cells[0], t);
            for (std::size_t k = 0; k < kept.size(); ++k) {
                const std::string_view cell = cells[kept[k] + 1];
                values[k] = !cell.empty() && Parse(cell, v) ? static_cast<float>(v) : nan;
            }
            row(t, values.data());
        }
    }

  private:
    std::string path_;
    LineReader in_;
    files::csv::Header header_;
    std::size_t width_ = 0;
    std::streampos body_;
    std::size_t bodyLine_ = 0;
};

}  // namespace

std::unique_ptr<RowSource> OpenCsvRows(const std::string& path) {
    return std::make_unique<CsvRows>(path);
}

}  // namespace korvat::tool
