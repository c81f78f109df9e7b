// CSV: a header with units, then one row per sample instant: the time and a
// column per channel; a missing block leaves its cells empty.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tool/args.h"
#include "tool/writer.h"

namespace korvat::tool {

namespace {

class CsvWriter final : public Writer {
  public:
    CsvWriter(const std::string& path, const std::string& name, const RecordingInfo& info)
        : path_(name), rate_(info.sampleRate), f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) throw Failure("cannot write " + name + ": " + std::strerror(errno));
        buf_.reserve(kFlushAt + 4096);
        Put("time [s]");
        for (unsigned c : info.channels) Put(",ch" + std::to_string(c) + " [V]");
        buf_.push_back('\n');
        Flush();
    }
    ~CsvWriter() override {
        if (f_) std::fclose(f_);
    }

    void Write(const acquire::Rows& rows) override {
        char num[64];
        for (unsigned s = 0; s < acquire::kSamplesPerBlock; ++s) {
            const double t =
                static_cast<double>(rows.round * acquire::kSamplesPerBlock + s) / rate_;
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

    void Close(const RecordingInfo&) override {
        Flush();
        const bool ok = std::fclose(f_) == 0;
        f_ = nullptr;
        if (!ok) throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
    }

  private:
    static constexpr std::size_t kFlushAt = 1 << 16;
    void Put(const std::string& s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    void Append(const char* from, const char* to) { buf_.insert(buf_.end(), from, to); }
    void Flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
        buf_.clear();
    }

    std::string path_;
    double rate_;
    std::FILE* f_;
    std::vector<char> buf_;
};

}  // namespace

std::unique_ptr<Writer> OpenCsv(const std::string& path, const std::string& name,
                                const RecordingInfo& info) {
    return std::make_unique<CsvWriter>(path, name, info);
}

Format ChooseFormat(const std::string& asked, const std::string& path) {
    if (asked == "csv") return Format::kCsv;
    if (asked == "hdf5" || asked == "h5") return Format::kHdf5;
    if (!asked.empty()) throw Failure("unknown format '" + asked + "' (csv or hdf5)");
    auto endsWith = [&](const char* ext) {
        const std::size_t n = std::strlen(ext);
        return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
    };
    return endsWith(".h5") || endsWith(".hdf5") ? Format::kHdf5 : Format::kCsv;
}

double EstimateBytes(Format f, std::uint64_t rows, std::size_t columns) {
    // CSV: about 10 characters per cell and the time; HDF5: float32 volts,
    // float64 time.
    const double perRow = f == Format::kCsv ? 12.0 + 10.0 * columns : 8.0 + 4.0 * columns;
    // For 1000 rows of 16 columns this gives 172000 bytes as CSV and 72000 as HDF5.
    return perRow * static_cast<double>(rows);
}

const char* FormatName(Format f) {
    return f == Format::kHdf5 ? "HDF5" : "CSV";
}

}  // namespace korvat::tool
