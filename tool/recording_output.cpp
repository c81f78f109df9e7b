#include "tool/recording_output.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "tool/args.h"

namespace korvat::tool {

files::Format ChooseFormat(const std::string& asked, const std::string& path) {
    if (asked == "csv") return files::Format::kCsv;
    if (asked == "hdf5" || asked == "h5") return files::Format::kHdf5;
    if (!asked.empty()) throw UsageError("unknown format '" + asked + "' (csv or hdf5)");
    if (path == "-") return files::Format::kCsv;
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".csv") return files::Format::kCsv;
    if (ext == ".h5" || ext == ".hdf5") return files::Format::kHdf5;
    // Not guessed: a file named rec or x.txt would hold CSV its name does not say.
    throw UsageError("cannot tell the format from the name '" + path +
                     "': end it in .csv, .h5 or .hdf5, or give --format csv or hdf5");
}

// The number is padded to four digits but never cut: segment 12345 of run.h5 is run.12345.h5.
std::string SegmentName(const std::string& target, std::uint64_t n) {
    const std::filesystem::path t(target);
    char num[32];
    std::snprintf(num, sizeof num, ".%04llu", static_cast<unsigned long long>(n));
    const std::string ext = t.extension().string();
    const std::string stem = target.substr(0, target.size() - ext.size());
    return stem + num + ext;
}

std::string RunTarget(const std::string& target, std::uint64_t run) {
    if (run <= 1) return target;
    const std::string ext = std::filesystem::path(target).extension().string();
    return target.substr(0, target.size() - ext.size()) + ".run" + std::to_string(run) + ext;
}

RecordingOutput::RecordingOutput(OutputOptions options, const files::RecordingInfo& info)
    : options_(std::move(options)), info_(info) {
    if (ToStdout()) {
        writer_ = files::OpenCsv("", stdout, "standard output", info_, options_.csvMeta);
        endRound_ = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    if (options_.splitSeconds > 0) CheckSegmentNames();
    Open(options_.splitSeconds > 0 ? 1 : 0);
}

void RecordingOutput::CheckSegmentNames() const {
    // The last segment's name is the longest: checked now, not when that
    // segment is reached an hour in.
    const std::uint64_t per = RoundsPerSegment();
    const std::uint64_t last = options_.rounds == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                    : (options_.rounds - 1) / per + 1;
    const std::string name =
        std::filesystem::path(SegmentName(options_.target, last)).filename().string();
    if (name.size() > kNameMax)
        throw UsageError("the name of segment " + std::to_string(last) + " would be " +
                         std::to_string(name.size()) + " bytes, above the " +
                         std::to_string(kNameMax) + " a file name can have: shorten '" +
                         std::filesystem::path(options_.target).filename().string() + "'");
}

RecordingOutput::~RecordingOutput() {
    writer_.reset();  // its handles closed before the temporary goes
    file_.reset();
}

std::uint64_t RecordingOutput::RoundsPerSegment() const {
    // Rounds up to whole blocks; the 1e-9 keeps floating-point noise from adding one. With 500
    // samples a block, 1.01 s at 10000 S/s is 20.2, so 21 rounds.
    const double r =
        std::ceil(options_.splitSeconds * info_.sampleRate / acquire::kSamplesPerBlock - 1e-9);
    // At least 1, since Write divides by this.
    return r < 1 ? 1 : static_cast<std::uint64_t>(r);
}

void RecordingOutput::Open(std::uint64_t segment) {
    segment_ = segment;
    const std::string name = segment == 0 ? options_.target : SegmentName(options_.target, segment);
    file_ = std::make_unique<OutputFile>(name, options_.force);
    writer_ = options_.format == files::Format::kHdf5
                  ? files::OpenHdf5(file_->Temporary(), name, info_, options_.compression,
                                    options_.compressThreads)
                  : files::OpenCsv(file_->Temporary(), nullptr, name, info_, options_.csvMeta);
    if (segment == 0) {
        firstRound_ = 0;
        endRound_ = std::numeric_limits<std::uint64_t>::max();
    } else {
        // The rate is the session's by now when a later segment opens; the
        // first one's bounds are set again at its first rows.
        firstRound_ = (segment - 1) * RoundsPerSegment();
        endRound_ = segment * RoundsPerSegment();
    }
}

void RecordingOutput::CloseSegment(const std::vector<acquire::Epoch>& all) {
    std::vector<acquire::Epoch> mine;
    // The range is half open: an epoch starting exactly at endRound_ belongs to the next segment.
    for (const acquire::Epoch& e : all)
        if (e.firstRound >= firstRound_ && e.firstRound < endRound_) mine.push_back(e);
    // The writer must finish the file before Commit gives it its final name.
    writer_->Close(mine);
    if (file_) {
        file_->Commit();
        written_.push_back(file_->Target());
    }
}

void RecordingOutput::Write(const acquire::Rows& rows, const EpochSource& epochs) {
    if (segment_ == 1 && rows_ == 0) {
        endRound_ = RoundsPerSegment();
        // A recording that begins later (from a stream) begins in the
        // segment its first round belongs to.
        if (rows.round >= endRound_) Open(rows.round / RoundsPerSegment() + 1);
    }
    if (segment_ > 0 && rows.round >= endRound_) {
        CloseSegment(epochs());
        // Rounds may skip whole segments: with 20 rounds each, round 45 opens segment 45 / 20 + 1
        // = 3, which covers rounds 40 to 59.
        Open(rows.round / RoundsPerSegment() + 1);
    }
    writer_->Write(rows);
    rows_ += acquire::kSamplesPerBlock;
}

void RecordingOutput::Finish(const std::vector<acquire::Epoch>& epochs) {
    CloseSegment(epochs);
    writer_.reset();
    file_.reset();
}

}  // namespace korvat::tool
