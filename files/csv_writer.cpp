// CSV: `#` comment lines with the recording's facts, a header with names
// and units, then one row per sample instant: the time, a column of volts
// per channel, and a column of physical values per channel that has a unit;
// a missing block leaves its cells empty.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include "files/usable_cores.h"
#include "files/writer.h"
#include "korvat/korvat_version.h"

namespace korvat::files {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The fewest digits that read back as v.
std::string Shortest(double v) {
    char num[32];
    return std::string(num, std::to_chars(num, num + sizeof num, v).ptr);
}

class CsvWriter final : public Writer {
  public:
    CsvWriter(const std::string& path, std::FILE* to, const std::string& name,
              const RecordingInfo& info, bool meta)
        : name_(name), info_(info), meta_(meta), to_(to) {
        if (!to_) {
            owned_.reset(std::fopen(path.c_str(), "wb"));
            if (!owned_)
                throw WriteFailed("cannot write " + name + ": " +
                                  std::generic_category().message(errno));
            to_ = owned_.get();
        }
        buf_.reserve(kFlushAt + 4096);
        for (std::size_t k = 0; k < info.channels.size(); ++k)
            if (info.Label(k).Scaled()) scaled_.push_back(k);
        if (info.InInstrument()) times_.resize(acquire::kSamplesPerBlock);
    }

    void Write(const acquire::Rows& rows) override {
        Begin();
        char num[64];
        const auto first =
            static_cast<std::int64_t>(rows.round * acquire::kSamplesPerBlock) - info_.TimeOrigin();
        // On an instrument's timeline: the clock model's fit as it stands now
        // (a CSV row cannot wait for the final one, as HDF5's time does).
        if (!times_.empty()) info_.instrument.timeline->Times(rows.round, times_.data());
        for (unsigned s = rows.firstRow; s < rows.firstRow + rows.rowCount; ++s) {
            const double t =
                !times_.empty() ? times_[s] : static_cast<double>(first + s) / info_.sampleRate;
            Append(num, std::to_chars(num, num + sizeof num, t).ptr);
            const float* v = rows.values + s * rows.columns;
            for (std::size_t c = 0; c < rows.columns; ++c) {
                buf_.push_back(',');
                if (!std::isnan(v[c])) Append(num, std::to_chars(num, num + sizeof num, v[c]).ptr);
            }
            for (std::size_t c : scaled_) {
                buf_.push_back(',');
                if (std::isnan(v[c])) continue;
                const ChannelLabel& l = info_.labels[c];
                // As many digits as the float32 volts carry.
                const auto x = static_cast<float>(v[c] * l.scale + l.offset);
                Append(num, std::to_chars(num, num + sizeof num, x).ptr);
            }
            buf_.push_back('\n');
        }
        rows_ += rows.rowCount;
        if (buf_.size() >= kFlushAt) Flush();
    }

    void Close(const std::vector<acquire::Epoch>&) override {
        Begin();
        Flush();
        if (std::fflush(to_) != 0) Fail();
        if (owned_) {
            std::FILE* f = owned_.release();
            if (std::fclose(f) != 0) Fail();
        }
    }

  private:
    static constexpr std::size_t kFlushAt = 1 << 16;

    // The comment lines and the header, once the start time is known.
    void Begin() {
        if (begun_) return;
        begun_ = true;
        if (meta_) {
            // Appended piecewise: GCC 12 at -O3 warns falsely on "literal" + string.
            auto line = [this](const char* key, const std::string& value) {
                Put("# ");
                Put(key);
                Put(": ");
                Put(value);
                buf_.push_back('\n');
            };
            char num[32];
            auto number = [&num](double v) {
                std::snprintf(num, sizeof num, "%.17g", v);
                return std::string(num);
            };
            std::string channels;
            for (unsigned c : info_.channels) {
                if (!channels.empty()) channels += ',';
                channels += std::to_string(c);
            }
            line("korvat_version", KORVAT_VERSION_STRING);
            // An instrument's board says its place; its address has a line of its own.
            const RecordingInfo::Instrument& in = info_.instrument;
            if (info_.InInstrument()) {
                line("board", std::to_string(in.board) + " of " + std::to_string(in.boards));
                line("board_address", info_.board);
                line("start_skew_ns", std::to_string(in.startSkewNs));
                line("time_origin_ns", std::to_string(in.originNs));
            } else {
                line("board", info_.board);
            }
            line("simulated", info_.simulated ? "1" : "0");
            line("rate_code", std::to_string(info_.rateCode));
            line("sample_rate_hz", number(info_.sampleRate));
            line("range_code", std::to_string(info_.rangeCode));
            line("range_low_v", number(info_.rangeLow));
            line("range_high_v", number(info_.rangeHigh));
            line("start_time", info_.startTime);
            line("start_time_ns", std::to_string(info_.startTimeNs));
            if (!info_.runId.empty()) line("run_id", info_.runId);
            // A line of its own for each line of the measurement file.
            for (std::size_t from = 0; from < info_.configuration.size();) {
                const std::size_t end =
                    std::min(info_.configuration.find('\n', from), info_.configuration.size());
                line("configuration", info_.configuration.substr(from, end - from));
                from = end + 1;
            }
            line("channels", channels);
            if (!info_.labels.empty()) {
                std::string names, units, scales, offsets;
                for (std::size_t k = 0; k < info_.channels.size(); ++k) {
                    const ChannelLabel& l = info_.Label(k);
                    const char* comma = k == 0 ? "" : ",";
                    names += comma + l.name;
                    units += comma + l.unit;
                    scales += comma + Shortest(l.Scaled() ? l.scale : 1.0);
                    offsets += comma + Shortest(l.Scaled() ? l.offset : 0.0);
                }
                line("channel_names", names);
                line("channel_units", units);
                line("channel_scales", scales);
                line("channel_offsets", offsets);
            }
            // One line each: a note may hold commas.
            for (const std::string& note : info_.notes) line("note", note);
            const RecordingInfo::Trigger& t = info_.trigger;
            if (t.on) {
                line("trigger_channel", std::to_string(t.channel));
                line("trigger_edge", t.edge);
                line("trigger_level_v", number(t.levelV));
                line("trigger_hysteresis_v", number(t.hysteresisV));
                line("pre_trigger_s", number(t.preSeconds));
                line("trigger_sample", std::to_string(t.sample));
                line("trigger_time_ns", std::to_string(t.timeNs));
                line("first_sample_offset", std::to_string(t.firstSampleOffset));
            }
        }
        Put("time [s]");
        for (std::size_t k = 0; k < info_.channels.size(); ++k) Heading(k, "V");
        for (std::size_t k : scaled_) Heading(k, info_.labels[k].unit);
        buf_.push_back('\n');
    }

    // ",chN NAME [UNIT]", or ",chN [UNIT]" for a channel without a name.
    void Heading(std::size_t k, const std::string& unit) {
        Put(",ch");
        Put(std::to_string(info_.channels[k]));
        if (!info_.Label(k).name.empty()) {
            buf_.push_back(' ');
            Put(info_.Label(k).name);
        }
        Put(" [");
        Put(unit);
        buf_.push_back(']');
    }

    void Put(const std::string& s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    void Append(const char* from, const char* to) { buf_.insert(buf_.end(), from, to); }
    void Flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), to_) != buf_.size()) Fail();
        buf_.clear();
    }
    [[noreturn]] void Fail() {
        const int e = errno;
        if (e == EPIPE) throw PipeClosed();
        throw WriteFailed("cannot write " + name_ + ": " + std::generic_category().message(e));
    }

    std::string name_;
    const RecordingInfo& info_;
    bool meta_;
    bool begun_ = false;
    std::unique_ptr<std::FILE, FileCloser> owned_;
    std::FILE* to_;
    std::vector<char> buf_;
    std::vector<std::size_t> scaled_;  // the columns with a unit
    std::vector<double> times_;        // a round's times on an instrument's timeline
};

}  // namespace

std::unique_ptr<Writer> OpenCsv(const std::string& path, std::FILE* to, const std::string& name,
                                const RecordingInfo& info, bool meta) {
    return std::make_unique<CsvWriter>(path, to, name, info, meta);
}

double EstimateBytes(Format f, std::uint64_t rows, std::size_t columns) {
    // CSV: about 10 characters per cell and the time; HDF5: float32 volts,
    // float64 time.
    const double perRow = f == Format::kCsv ? 12.0 + 10.0 * columns : 8.0 + 4.0 * columns;
    return perRow * static_cast<double>(rows);
}

double SustainedBytesPerSecond(Compression c, unsigned threads) {
    const double n = threads == 0 ? UsableCores() : threads;
    switch (c) {
        case Compression::kNone:
            return 400e6;
        case Compression::kFast:
            return 80e6 * n;
        case Compression::kBest:
            return 30e6 * n;
    }
    return 0;
}

const char* FormatName(Format f) {
    return f == Format::kHdf5 ? "HDF5" : "CSV";
}

}  // namespace korvat::files
