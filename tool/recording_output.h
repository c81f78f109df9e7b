// Where a recording goes: one file, numbered segments of a fixed length
// (each complete and renamed into place as it closes), or standard output.
// Every file is written under a temporary name and appears only complete.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/writer.h"
#include "tool/output_file.h"

namespace korvat::tool {

struct OutputOptions {
    std::string target;  // "-": standard output (CSV only)
    files::Format format = files::Format::kCsv;
    files::Compression compression = files::Compression::kFast;
    unsigned compressThreads = 0;  // 0: one per core this process may use
    bool csvMeta = true;
    bool force = false;        // replace read-only files
    double splitSeconds = 0;   // > 0: segments of this many seconds
    std::uint64_t rounds = 0;  // the most rounds the run can reach; 0: no end
};

// The format asked for ("csv", "hdf5") or, for "", the one the file name
// says (.csv: CSV; .h5, .hdf5: HDF5; "-": CSV); UsageError
// for any other name or format.
files::Format ChooseFormat(const std::string& asked, const std::string& path);
// "run.h5", 3 -> "run.0003.h5"; "run" -> "run.0003".
std::string SegmentName(const std::string& target, std::uint64_t n);
// "run.csv", 2 -> "run.run2.csv": the series of a later run (1: target).
std::string RunTarget(const std::string& target, std::uint64_t run);

class RecordingOutput {
  public:
    // Checks and opens the first file (Failure before anything is recorded).
    // info must outlive the output; its start time and rate may still
    // change until the first rows.
    RecordingOutput(OutputOptions options, const files::RecordingInfo& info);
    ~RecordingOutput();
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;

    // epochs: the recording's epochs so far, asked for when a segment closes.
    using EpochSource = std::function<std::vector<acquire::Epoch>()>;
    void Write(const acquire::Rows& rows, const EpochSource& epochs);
    // Completes the file in progress.
    void Finish(const std::vector<acquire::Epoch>& epochs);

    bool ToStdout() const { return options_.target == "-"; }
    std::uint64_t Rows() const { return rows_; }
    // Rounds in a segment (--split).
    std::uint64_t RoundsPerSegment() const;
    // Files completed so far, in order.
    const std::vector<std::string>& Written() const { return written_; }

  private:
    // UsageError where the highest segment number would make a name too long.
    void CheckSegmentNames() const;
    void Open(std::uint64_t segment);
    void CloseSegment(const std::vector<acquire::Epoch>& all);

    OutputOptions options_;
    const files::RecordingInfo& info_;
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<files::Writer> writer_;
    std::uint64_t segment_ = 0;  // 1-based when splitting, 0 otherwise
    std::uint64_t firstRound_ = 0, endRound_ = 0;
    std::uint64_t rows_ = 0;
    std::vector<std::string> written_;
};

}  // namespace korvat::tool
