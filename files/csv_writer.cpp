// CSV: `#` comment lines with the recording's facts, a header with units,
// then one row per sample instant: the time and a column per channel; a
// missing block leaves its cells empty.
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
    }

    void Write(const acquire::Rows& rows) override {
        Begin();
        char num[64];
        for (unsigned s = 0; s < acquire::kSamplesPerBlock; ++s) {
            const double t =
                static_cast<double>(rows.round * acquire::kSamplesPerBlock + s) / info_.sampleRate;
            Append(num, std::to_chars(num, num + sizeof num, t).ptr);
            const float* v = rows.values + s * rows.columns;
            for (std::size_t c = 0; c < rows.columns; ++c) {
                buf_.push_back(',');
                if (!std::isnan(v[c])) Append(num, std::to_chars(num, num + sizeof num, v[c]).ptr);
            }
            buf_.push_back('\n');
        }
        rows_ += acquire::kSamplesPerBlock;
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
            line("board", info_.board);
            line("simulated", info_.simulated ? "1" : "0");
            line("rate_code", std::to_string(info_.rateCode));
            line("sample_rate_hz", number(info_.sampleRate));
            line("range_code", std::to_string(info_.rangeCode));
            line("range_low_v", number(info_.rangeLow));
            line("range_high_v", number(info_.rangeHigh));
            line("start_time", info_.startTime);
            line("start_time_ns", std::to_string(info_.startTimeNs));
            if (!info_.runId.empty()) line("run_id", info_.runId);
            line("channels", channels);
        }
        Put("time [s]");
        for (unsigned c : info_.channels) {
            Put(",ch");
            Put(std::to_string(c));
            Put(" [V]");
        }
        buf_.push_back('\n');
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
