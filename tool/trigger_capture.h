// Triggered captures: each placed round of a run goes through the trigger
// detector (acquire/trigger.h); each event becomes a file of its own holding
// the window around it: the pre-trigger samples, the trigger sample and the
// rest of the capture, taken from a history of the latest rounds and the
// rounds that follow. Files appear complete (OutputFile) and only complete:
// a capture the end of the run cuts short leaves no file.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "acquire/trigger.h"
#include "files/writer.h"
#include "tool/output_file.h"
#include "tool/recording_output.h"

namespace korvat::tool {

struct CaptureSetup {
    OutputOptions files;  // target, format, compression, CSV lines, force
    acquire::TriggerSpec spec;
    double preSeconds = 0;
    /// Columns of the rows fed: the trigger channel's, and those the files
    /// get (in file order).
    std::size_t triggerColumn = 0;
    std::vector<std::size_t> written;
    std::uint64_t repeat = 1;          // events to capture; 0: no end
    bool numbered = false;             // files named like --split's segments
    std::uint64_t timeoutSamples = 0;  // 0: wait for ever
    /// A follower's windows are begun by Follow (another board's trigger),
    /// not by its own detector; it keeps marginRounds more rounds of history
    /// for windows asked for after their rows came.
    bool follower = false;
    std::uint64_t marginRounds = 0;
    /// No sample before this one arms (0: the pre-trigger window alone
    /// decides): a run whose first blocks cannot yet be placed well.
    std::uint64_t armFromSample = 0;
};

class TriggerCapture {
  public:
    /// base: the facts of every file (channels: the written ones); it must
    /// outlive the capture, its start time set before the first rows.
    /// Checks that the first file can be written (Failure).
    TriggerCapture(CaptureSetup setup, const files::RecordingInfo& base);
    ~TriggerCapture();
    TriggerCapture(const TriggerCapture&) = delete;
    TriggerCapture& operator=(const TriggerCapture&) = delete;

    /// One placed round, rounds in order. epochs: the run's so far.
    void Add(const acquire::Rows& rows, const RecordingOutput::EpochSource& epochs);
    /// The end of the run: a capture under way is dropped.
    void Finish();
    /// A follower: captures the window whose trigger sample (of this run)
    /// is sample, after the windows asked for before it. Called on the
    /// thread that calls Add.
    void Follow(std::uint64_t sample);
    /// Windows asked for that would begin before the run's first sample,
    /// or that the history no longer held at all: not written.
    std::uint64_t Skipped() const { return skipped_; }
    /// A window is being written or waits to be.
    bool Busy() const { return writer_ != nullptr || !asked_.empty(); }

    struct Event {
        std::uint64_t sample = 0;  // the trigger sample's index in the run
        std::int64_t timeNs = 0;
        std::string file;  // "" for one cut short
    };
    /// Every event captured, in order (the last one cut short if CutShort()).
    const std::vector<Event>& Events() const { return events_; }
    std::size_t Files() const { return written_; }
    bool CutShort() const { return cutShort_; }
    /// The events asked for have been captured, or the time-out expired.
    bool Done() const {
        return timedOut_ || (setup_.repeat > 0 && written_ + skipped_ >= setup_.repeat);
    }
    bool TimedOut() const { return timedOut_; }
    /// Crossings during a capture or a holdoff.
    std::uint64_t Suppressed() const { return detector_.Suppressed(); }

  private:
    struct Slot {
        std::uint64_t round = ~std::uint64_t{0};
        acquire::Rows rows;  // pointing into values and times
        std::vector<float> values;
        std::vector<std::int64_t> times;
    };
    void Keep(const acquire::Rows& rows);
    void Begin(std::uint64_t sample);
    // Writes round's part of the window from the history; true once the
    // window is complete.
    bool WriteRound(std::uint64_t round);
    void Complete(const RecordingOutput::EpochSource& epochs);
    std::string NameOf(std::size_t n) const;
    // A follower: writes what the history holds of the windows asked for.
    void Pump(const RecordingOutput::EpochSource& epochs);

    CaptureSetup setup_;
    const files::RecordingInfo& base_;
    acquire::TriggerDetector detector_;
    std::vector<Slot> history_;
    Slot lostRound_;  // all NaN, for a round the history does not hold
    bool first_ = true;
    // The capture under way.
    std::unique_ptr<files::RecordingInfo> info_;
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<files::Writer> writer_;
    std::uint64_t from_ = 0, to_ = 0;  // its window: samples [from_, to_)
    std::uint64_t nextRound_ = 0;      // the next round it takes
    std::vector<Event> events_;
    std::size_t written_ = 0;
    bool cutShort_ = false;
    bool timedOut_ = false;
    // A follower's windows asked for, the round it has rows up to.
    std::deque<std::uint64_t> asked_;
    std::uint64_t latest_ = 0;
    bool anyRows_ = false;
    std::uint64_t skipped_ = 0;
};

}  // namespace korvat::tool
