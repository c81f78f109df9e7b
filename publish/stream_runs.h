// A stream's messages sorted by run, for every reader of a stream (record,
// view --from, the Python module): each round is checked (its metadata
// against the bounds the tool applies to its own options, its fields against
// its metadata) and placed only in its own run, under that run's metadata.
// The run read first is the current one; another run's rounds wait beside
// it. While the current run's rounds keep coming, the other's are another
// publisher's on the same subject and are dropped; once they have gone on
// alone for a while (or the current run ended), the other run is the next.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "publish/meta_message.h"
#include "publish/round_order.h"

namespace korvat::publish {

/// A run that goes on alone this long, in rounds and in its own receive
/// times, while the current one sends nothing, takes over from it.
inline constexpr std::uint64_t kTakeOverRounds = 8;
inline constexpr std::int64_t kTakeOverNs = 2'000'000'000;

class StreamRuns {
  public:
    explicit StreamRuns(const OrderRules& rules = OrderRules{});
    ~StreamRuns();
    StreamRuns(const StreamRuns&) = delete;
    StreamRuns& operator=(const StreamRuns&) = delete;

    enum class Fate : std::uint8_t {
        kTaken,        ///< into the current run (held, or its end)
        kWaiting,      ///< into a run that may come next
        kOtherRun,     ///< a round of a run not read (interleaved, or over)
        kStrangerEnd,  ///< an end message that is no run's end, ignored
        kRefused,      ///< out of bounds, or not as its run's metadata say
        kUnreadable,   ///< no round message of this version
        kDropped,      ///< the current run's, but late, skipped or unconfirmed
    };
    /// One message of the stream. skip(round): the caller has that round of
    /// the current run already (a resumed recorder).
    Fate Add(std::uint64_t seq, std::vector<unsigned char>&& data,
             const std::function<bool(std::uint64_t)>& skip = nullptr);

    /// A run is being read: Meta() and Order() may be used.
    bool HasRun() const { return current_ != nullptr; }
    const Meta& RunMeta() const;
    RoundOrder& Order();
    const RoundOrder& Order() const;
    /// The current run is over: its end message came and its rounds are
    /// all taken, or another run took over (EndedWithoutEnd) and every
    /// round that came of it is taken.
    bool RunOver() const;
    bool EndedWithoutEnd() const { return superseded_; }
    /// Another run has taken over, or comes after the end.
    bool NextWaiting() const { return next_ != nullptr; }
    /// Makes the waiting run the current one (none: nothing is read until
    /// the next run's first round). Counts of the old run are kept.
    void NextRun();

    /// Rounds of other runs not read, end messages that were no run's,
    /// messages refused (with the first reason), unreadable ones; and the
    /// dropped rounds of the runs read.
    std::uint64_t OtherRunRounds() const { return otherRun_; }
    std::uint64_t StrangerEnds() const;
    std::uint64_t Refused() const { return refused_; }
    const std::string& FirstRefusal() const { return firstRefusal_; }
    std::uint64_t Unreadable() const { return unreadable_; }
    std::uint64_t Late() const;
    std::uint64_t Unconfirmed() const;
    std::uint64_t Skipped() const;
    /// Run ids (hex) of the runs whose rounds were dropped as another
    /// publisher's, while the current run went on (at most a few).
    const std::vector<std::string>& Interleaved() const { return interleaved_; }

  private:
    struct Run;
    Run* Find(const RunId& id);
    bool Check(const RoundView& v, Run* known, Meta* meta, std::string* why);
    void Refuse(const std::string& why);
    void Drop(std::unique_ptr<Run>& run);
    void NoteInterleaved(const std::string& id);

    OrderRules rules_;
    std::unique_ptr<Run> current_, next_;
    std::vector<std::unique_ptr<Run>> waiting_;  // runs that may come next
    std::deque<RunId> over_;                     // runs read before, or given up
    bool superseded_ = false;
    std::uint64_t otherRun_ = 0, strangerEnds_ = 0, refused_ = 0, unreadable_ = 0;
    std::uint64_t late_ = 0, unconfirmed_ = 0, skipped_ = 0;  // of runs before the current
    std::string firstRefusal_;
    std::vector<std::string> interleaved_;
};

}  // namespace korvat::publish
