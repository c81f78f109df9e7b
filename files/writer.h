// Recording writers: rows of volts into a CSV or an HDF5 file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "acquire/assembler.h"
#include "acquire/labels.h"
#include "acquire/placement.h"
#include "files/error.h"

namespace korvat::files {

using acquire::ChannelLabel;

// The board's clock against the host's as the clock model fitted it
// (acquire/clock_model.h); written when known. The timer mark's rate is 0
// where the mark did not prove linear.
struct ClockFacts {
    bool known = false;
    double rateHz = 0;    // effective samples per second on the host's clock
    double driftPpm = 0;  // of rateHz against the nominal rate
    double jitterNs = 0;  // spread of the receive times above the fit
    bool markLinear = false;
    double markRateHz = 0;
};

// Every row's host time from the board's clock model: the UTC seconds of
// a round's 500 rows, as the model stands when asked (a file asks as it
// closes, so its rows share the best fit of each segment).
class HostClock {
  public:
    virtual ~HostClock() = default;
    virtual void Times(std::uint64_t round, double* out) const = 0;
};

// What a file says about its recording. Filled before recording starts,
// apart from the start time, which is set before the first rows come.
struct RecordingInfo {
    std::vector<unsigned> channels;  // column order
    double sampleRate = 0;           // samples per second per channel
    unsigned rangeCode = 1;
    unsigned rateCode = 1;
    double rangeLow = 0, rangeHigh = 0;  // volts
    std::string startTime;               // ISO 8601, UTC
    std::int64_t startTimeNs = 0;        // UTC nanoseconds since 1970
    std::string board;                   // where the data came from
    bool simulated = false;              // the built-in simulated board
    std::string runId;                   // 32 hex digits made at the start; "": none

    // Lab data: one label per column of `channels` (empty: none has one),
    // and free notes, within the bounds of acquire/labels.h.
    std::vector<ChannelLabel> labels;
    std::vector<std::string> notes;
    // The clock model (updated as the recording goes; each file takes it as
    // it stands when closed), and where a time_host dataset comes from (null:
    // none; HDF5 only).
    ClockFacts clock;
    const HostClock* hostClock = nullptr;

    // The label of column k (an unnamed, unscaled one where none was given).
    const ChannelLabel& Label(std::size_t k) const {
        static const ChannelLabel kNone;
        return k < labels.size() ? labels[k] : kNone;
    }
    // A triggered capture: the file is the window around one event, its
    // time 0 at the trigger sample.
    struct Trigger {
        bool on = false;
        unsigned channel = 0;
        std::string edge;  // "rising", "falling", "either"
        double levelV = 0, hysteresisV = 0, preSeconds = 0;
        std::uint64_t sample = 0;            // the trigger sample's index in the run
        std::int64_t timeNs = 0;             // start_time_ns + sample x 1e9 / rate
        std::int64_t firstSampleOffset = 0;  // the first row's position in its round
    } trigger;
    // The run's sample index that is time 0 in the file.
    std::int64_t TimeOrigin() const {
        return trigger.on ? static_cast<std::int64_t>(trigger.sample) : 0;
    }

    // The effective measurement file (TOML) that describes the run; "": none.
    std::string configuration;

    // One board of several recorded as one instrument (board 0: not).
    struct Instrument {
        std::size_t board = 0;  // 1-based position among the boards
        std::size_t boards = 0;
        std::vector<std::string> addresses;  // every board's, in order
        std::int64_t startSkewNs = 0;        // the largest difference of first arrivals
        std::int64_t originNs = 0;           // host time (UTC ns) of the timeline's zero
        // Seconds on the common timeline of a round's rows (the time
        // column), as the board's clock model stands when asked.
        const HostClock* timeline = nullptr;
    } instrument;
    bool InInstrument() const { return instrument.board > 0 && instrument.timeline != nullptr; }
};

// A file that cannot take what it is given. The tool reports it in one line;
// a closed pipe on standard output is not an error but the end (PipeClosed).
class WriteFailed : public Error {
  public:
    using Error::Error;
};
class PipeClosed : public std::runtime_error {
  public:
    PipeClosed() : std::runtime_error("standard output was closed") {}
};

class Writer {
  public:
    virtual ~Writer() = default;
    // Throws WriteFailed (or PipeClosed) when the file cannot take them.
    virtual void Write(const acquire::Rows& rows) = 0;
    // Completes the file with the epochs begun within it.
    virtual void Close(const std::vector<acquire::Epoch>& epochs) = 0;
    std::uint64_t Rows() const { return rows_; }

  protected:
    std::uint64_t rows_ = 0;
};

enum class Format { kCsv, kHdf5 };
enum class Compression { kNone, kFast, kBest };

bool Hdf5Available();
const char* FormatName(Format f);
// About how many bytes a file of rows x columns takes (HDF5: uncompressed).
double EstimateBytes(Format f, std::uint64_t rows, std::size_t columns);
// Above this the tool says how large the file will be before it starts.
inline constexpr double kLargeFileBytes = 10e9;
// Bytes of volts per second a setting keeps compressing with `threads`
// compressing threads (0: one per core this process may use), a little
// under what bench_hdf5_writer measures (docs/performance.md).
double SustainedBytesPerSecond(Compression c, unsigned threads);

// A CSV at path (created, truncated), or on `to` when not null (standard
// output, not closed); messages call it `name`. meta: the `#` lines.
std::unique_ptr<Writer> OpenCsv(const std::string& path, std::FILE* to, const std::string& name,
                                const RecordingInfo& info, bool meta);
// compressThreads: threads compressing chunks (0: one per core this process
// may use; at most kMaxCompressThreads).
inline constexpr unsigned kMaxCompressThreads = 64;
std::unique_ptr<Writer> OpenHdf5(const std::string& path, const std::string& name,
                                 const RecordingInfo& info, Compression compression,
                                 unsigned compressThreads = 0);

// Several boards' recordings in one HDF5 file: a group per board (/board1,
// /board2, ...) holding what a single-board file holds at its root, with
// its time on the instrument's common timeline, and the instrument's facts
// at the root. One thread at a time may call it and its writers.
class InstrumentFile {
  public:
    virtual ~InstrumentFile() = default;
    // The writer of group /boardK (k 1-based); info (with its Instrument
    // facts) must outlive it.
    virtual std::unique_ptr<Writer> Board(std::size_t k, const RecordingInfo& info) = 0;
    // Once every board's writer has closed: the root's attributes from root
    // (what the boards have in common) and the file completed.
    virtual void Close(const RecordingInfo& root) = 0;
};
std::unique_ptr<InstrumentFile> OpenHdf5Instrument(const std::string& path, const std::string& name,
                                                   Compression compression,
                                                   unsigned compressThreads = 0);

}  // namespace korvat::files
