// Reading a CSV recording for replay.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

#include "files/csv_cells.h"
#include "files/labels_read.h"
#include "files/replay_read.h"
#include "protocol/board.h"

namespace korvat::files {

using csv::Parse;
using csv::Shown;
using csv::Split;
using sim::Replay;
using sim::ReplayBuilder;

namespace {

// One CSV recording read line by line; each step says why it failed in
// *error (with the line number where one is to blame) and returns false.
class CsvReplayFile {
  public:
    CsvReplayFile(const std::string& path, std::istream& in, std::string* error, bool window)
        : path_(path), in_(in), error_(error), window_(window) {}

    // A triggered capture taken as its window.
    bool Windowed() const { return triggered_; }

    // The header's channels, in file order.
    bool Header(std::vector<unsigned>& channels);
    // The file's range, which must agree with the one asked for where both
    // are given.
    bool Range(int asked, int* range);
    // The file's rate, or from the first two rows' times; the rows are read
    // again from the first.
    bool Rate(double* rate);
    // Every row into b.
    bool Rows(ReplayBuilder& b, const std::vector<unsigned>& channels, double rate);

    // An instrument board's rows are placed in order, every round having
    // its rows. Its times may step by a round at a new epoch (placed by the
    // host's time) and by the fit's change; a larger step means rows are
    // missing, and every row after it would land at the wrong sample.
    std::string Placeable(double t, double rate) {
        const double step = t - lastTime_;
        lastTime_ = t;
        const double most = (2.0 * board::kSamplesPerBlock + 1) / rate + 0.01;
        if (rowsRead_ == 0 || step <= most) return {};
        char num[32];
        std::snprintf(num, sizeof num, "%.6g", step);
        return "time " + Shown(cells_[0]) + " is " + num +
               " s after the row before: rows are missing there, so the rows after it cannot "
               "be placed";
    }

    bool Fail(const std::string& why) {
        if (error_) *error_ = why;
        return false;
    }
    bool Bad(const std::string& why) {
        return Fail(path_ + " line " + std::to_string(number_) + ": " + why);
    }

  private:
    // The next row into line_; '#' lines give the range and rate on the way.
    // False at the end, or at a line too long.
    bool Next();
    void Comment();
    // Next fell short: a line too long, or else what is missing.
    bool Short(const std::string& missing) {
        return tooLong_ ? Bad("is longer than a recording's lines") : Fail(path_ + missing);
    }

    const std::string& path_;
    std::istream& in_;
    std::string* error_;
    std::string line_;
    std::vector<char> buf_;
    std::vector<std::string_view> cells_;
    csv::Header header_;
    std::size_t number_ = 0;
    int fileRange_ = -1;
    double fileRate_ = 0;
    bool tooLong_ = false;
    bool window_ = false;     // a triggered capture is taken
    bool triggered_ = false;  // a triggered capture: not a run from its start
    bool originBad_ = false;
    // One board of an instrument: its time is the common timeline, so its
    // rows (every round, lost ones with empty cells) are placed in order.
    bool instrument_ = false;
    std::uint64_t rowsRead_ = 0;
    double lastTime_ = 0;       // of the row before, an instrument board's
    std::uint64_t origin_ = 0;  // its trigger sample, time 0
};

bool CsvReplayFile::Next() {
    for (;;) {
        const csv::LineRead r = csv::ReadLine(in_, buf_, line_);
        if (r == csv::LineRead::kEnd) return false;
        ++number_;
        if (r == csv::LineRead::kTooLong) {
            tooLong_ = true;
            return false;
        }
        if (line_.empty()) continue;
        if (line_[0] != '#') return true;
        Comment();
    }
}

void CsvReplayFile::Comment() {
    const std::size_t colon = line_.find(':');
    if (colon == std::string::npos) return;
    std::string_view key(line_.data() + 1, colon - 1), value(line_.data() + colon + 1);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    int code = 0;
    if (key == "range_code" && Parse(value, code)) fileRange_ = code;
    if (key == "sample_rate_hz") Parse(value, fileRate_);
    unsigned k = 0, n = 0;
    if (key == "board" && BoardOf(value, &k, &n)) instrument_ = true;
    if (key == "trigger_sample") {
        triggered_ = true;
        originBad_ = !Parse(value, origin_);
    }
}

bool CsvReplayFile::Header(std::vector<unsigned>& channels) {
    if (!Next()) return Short(" holds no recording");
    if (triggered_ && !window_) return Fail(path_ + kTriggeredNote);
    if (triggered_ && originBad_) return Fail(path_ + ": its trigger_sample is not a sample index");
    Split(line_, cells_);
    if (cells_[0].substr(0, 4) != "time")
        return Fail(path_ + " is not a korvat recording (its header does not start with time)");
    // The volts; physical values after them follow from them.
    if (const std::string why = csv::ReadHeader(cells_, &header_); !why.empty()) return Bad(why);
    channels = header_.channels;
    return true;
}

bool CsvReplayFile::Range(int asked, int* range) {
    if (fileRange_ >= 0 && asked >= 0 && fileRange_ != asked)
        return Fail(path_ + " was recorded in range " + std::to_string(fileRange_) + ", not " +
                    std::to_string(asked));
    *range = fileRange_ >= 0 ? fileRange_ : asked;
    if (*range < 0) return Fail(path_ + " does not say its range: give it (--range)");
    return true;
}

bool CsvReplayFile::Rate(double* rate) {
    *rate = fileRate_;
    if (*rate > 0) return true;
    const auto body = in_.tellg();
    const std::size_t bodyLine = number_;
    double t[2] = {};
    for (double& ti : t) {
        if (!Next()) return Short(" holds less than a block");
        Split(line_, cells_);
        if (!Parse(cells_[0], ti)) return Bad("time " + Shown(cells_[0]) + " is not a number");
    }
    *rate = std::nearbyint(1.0 / (t[1] - t[0]));
    if (!std::isfinite(*rate) || *rate < 1) return Bad("its times do not give a sample rate");
    in_.clear();
    in_.seekg(body);
    number_ = bodyLine;
    return true;
}

bool CsvReplayFile::Rows(ReplayBuilder& b, const std::vector<unsigned>& channels, double rate) {
    std::vector<float> values(channels.size());
    while (Next()) {
        Split(line_, cells_);
        if (cells_.size() != header_.cells)
            return Bad(std::to_string(cells_.size()) + " cells, the header has " +
                       std::to_string(header_.cells));
        double t = 0;
        std::uint64_t index = 0;
        if (instrument_ && !triggered_ && Parse(cells_[0], t)) {
            if (const std::string why = Placeable(t, rate); !why.empty()) return Bad(why);
            index = rowsRead_++;
        } else if (!Parse(cells_[0], t) || !sim::SampleIndexFrom(origin_, t, rate, &index))
            return Bad("time " + Shown(cells_[0]) + " is not a sample's time at " +
                       std::to_string(rate) + " per second");
        for (std::size_t k = 0; k < channels.size(); ++k) {
            const std::string_view cell = cells_[k + 1];
            float v = std::numeric_limits<float>::quiet_NaN();
            if (!cell.empty() && !Parse(cell, v))
                return Bad("ch" + std::to_string(channels[k]) + " " + Shown(cell) +
                           " is not a number");
            values[k] = v;
        }
        if (!b.AddRow(index, values.data())) {
            const int c = b.BadColumn();
            if (c < 0) return Bad(b.Error());
            return Bad("ch" + std::to_string(channels[static_cast<std::size_t>(c)]) + " " +
                       Shown(cells_[static_cast<std::size_t>(c) + 1]) + " " + b.Error());
        }
    }
    return !tooLong_ || Short("");
}

}  // namespace

std::shared_ptr<const Replay> LoadCsvReplay(const std::string& path, int rangeCode,
                                            std::string* error, bool window) {
    std::ifstream in(path, std::ios::binary);
    CsvReplayFile file(path, in, error, window);
    if (!in) {
        file.Fail("cannot read " + path + ": " + std::generic_category().message(errno));
        return nullptr;
    }
    std::vector<unsigned> channels;
    int range = -1;
    double rate = 0;
    if (!file.Header(channels) || !file.Range(rangeCode, &range) || !file.Rate(&rate))
        return nullptr;
    ReplayBuilder b(channels, static_cast<unsigned>(range), rate);
    if (!b.Valid()) {
        file.Fail(path + ": " + b.Error());
        return nullptr;
    }
    if (file.Windowed()) b.AcceptWindow();
    if (!file.Rows(b, channels, rate)) return nullptr;
    auto replay = b.Finish();
    if (!replay) file.Bad(b.Error());
    return replay;
}

}  // namespace korvat::files
