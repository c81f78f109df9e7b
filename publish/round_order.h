// The rounds of one run in order from its messages (stream_runs.h sorts a
// stream's messages by run): resends and rounds already handed out are
// dropped, and a round that never came is handed out as lost once later ones
// have waited long enough. No single message moves the run far: a round far
// ahead of the run's own pace waits for later rounds to confirm it, as the
// acquisition's placement does with a board's counts, and an end message
// that does not fit the run is ignored and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "acquire/placement.h"
#include "publish/round_message.h"

namespace korvat::publish {

/// The numbers of the rules, in one place (docs/stream-format.md).
struct OrderRules {
    /// Later rounds that may wait for a missing one before it is given up.
    std::size_t hold = 64;
    /// A round up to this many after the newest one is taken at once.
    std::uint64_t maxStep = 64;
    /// Any round further ahead waits until this many further rounds, each
    /// one after the previous, confirm it ...
    unsigned confirmRounds = 3;
    /// ... and the rounds it skips fit the time between the two rounds'
    /// receive times at the run's rate, times timeFactor plus slackRounds.
    double timeFactor = 2.0;
    std::uint64_t slackRounds = 2;
    /// Receive times come from the stream, so no time later than the
    /// reader's own clock plus aheadNs (clocks of two hosts differ) counts:
    /// a forged time cannot widen the run's pace. now: UTC ns (null: the
    /// system clock).
    std::int64_t aheadNs = 60'000'000'000;
    std::function<std::int64_t()> now;
};

class RoundOrder {
  public:
    explicit RoundOrder(std::size_t hold = 64) { rules_.hold = hold; }
    explicit RoundOrder(const OrderRules& rules) : rules_(rules) {}
    /// The run's rounds per second (samples per second / 500); 0: unknown,
    /// then no jump beyond maxStep is ever confirmed.
    void SetRoundsPerSecond(double rounds) { roundsPerSecond_ = rounds; }

    enum class Fate : std::uint8_t {
        kHeld,         ///< waits to be taken
        kEnd,          ///< the run's end message: Ended() once its rounds are taken
        kLate,         ///< a round before the next one to take: a resend, dropped
        kUnreadable,   ///< not a round message this code reads, dropped
        kSkipped,      ///< the caller said it has it already
        kUnconfirmed,  ///< far ahead: waits for confirmation (or is dropped)
        kStrangerEnd,  ///< an end message that does not fit the run, ignored
    };
    /// Takes one message (its stream sequence and bytes). skip(round): the
    /// caller already has that round (a resumed recorder's segments).
    Fate Add(std::uint64_t seq, std::vector<unsigned char>&& data,
             const std::function<bool(std::uint64_t)>& skip = nullptr);

    /// The next round is due: it came, more than `hold` later rounds wait, or
    /// the run's end is known and not yet reached.
    bool Due() const;
    /// Rounds wait behind one that has not come (after a quiet spell the
    /// caller takes up to them, handing the missing ones out as lost).
    bool Gap() const { return next_ && !held_.empty() && held_.begin()->first != *next_; }
    /// Anything waits.
    bool Holding() const { return next_ && !held_.empty(); }
    /// Every round up to the end message has been taken.
    bool Ended() const { return end_ && next_ && *next_ >= *end_; }
    /// The run's end message came (its rounds may not all be taken yet).
    bool EndKnown() const { return end_.has_value(); }

    struct Round {
        std::uint64_t index = 0;
        /// Its message's stream sequence; for a lost round the one after the
        /// latest message seen.
        std::uint64_t seq = 0;
        /// Null: nothing of the round came. Valid until the next Take.
        const RoundView* view = nullptr;
    };
    /// Hands out the next round, whether it came or not (call only once
    /// there is a next round: after a message was taken).
    Round Take();

    /// The first round of what was read, and the next one to take.
    std::optional<std::uint64_t> First() const { return first_; }
    std::optional<std::uint64_t> Next() const { return next_; }
    /// The lowest stream sequence still held, or the one after the latest
    /// seen: every message before it is taken or dropped, so a durable
    /// reader may acknowledge up to it. (A round sent again can come after
    /// later rounds: the lowest round held need not hold the lowest sequence.)
    std::uint64_t FirstHeldSeq() const;
    /// The epochs the rounds tell of (cause unknown: the stream does not
    /// carry it). The host numbers a new epoch only once later frames have
    /// confirmed its count, and sends the rounds before that with the old
    /// number: an epoch begins where channel 1's count broke, within the
    /// rounds before the one whose number rose, as the host's own list says.
    const std::vector<acquire::Epoch>& Epochs() const { return epochs_; }
    std::uint64_t Late() const { return late_; }
    std::uint64_t Unreadable() const { return bad_; }
    std::uint64_t Skipped() const { return skipped_; }
    /// Rounds dropped for want of confirmation, and those waiting for it.
    std::uint64_t Unconfirmed() const { return unconfirmed_ + pending_.size(); }
    std::uint64_t StrangerEnds() const { return strangerEnds_; }
    /// Rounds of the run that came (held or taken): a sign it is alive.
    std::uint64_t Received() const { return received_; }

  private:
    struct Held {
        std::uint64_t seq;
        std::vector<unsigned char> data;
    };
    // Whether `skipped` rounds fit between receive times fromNs and toNs.
    bool TimeAllows(std::int64_t fromNs, std::int64_t toNs, std::uint64_t skipped) const;
    void Accept(std::uint64_t round, std::int64_t timeNs, Held&& h);
    OrderRules rules_;
    double roundsPerSecond_ = 0;
    // The newest round accepted and the latest receive time known up to it.
    std::optional<std::uint64_t> newest_;
    std::int64_t newestNs_ = 0;
    // A run of rounds far ahead, one after another, waiting for confirmation.
    std::vector<std::pair<std::uint64_t, Held>> pending_;
    std::int64_t pendingNs_ = 0;
    std::uint64_t unconfirmed_ = 0, strangerEnds_ = 0, received_ = 0;
    std::map<std::uint64_t, Held> held_;  // rounds come in order but for resends
    std::optional<std::uint64_t> first_, next_, end_;
    std::uint64_t lastSeq_ = 0, late_ = 0, bad_ = 0, skipped_ = 0;
    std::vector<unsigned char> current_;  // the message of the round last taken
    RoundView view_;
    // The latest rounds taken, lost ones too: where an epoch began.
    struct Seen {
        std::uint64_t round;
        std::uint32_t count;
        std::int64_t receiveTimeNs;
        bool known;  // the count is channel 1's count of the round
    };
    static constexpr std::size_t kHistory = 64;
    void NoteEpoch(const Seen& now, std::uint32_t epoch);
    std::deque<Seen> history_;
    std::optional<std::uint32_t> lastEpoch_;
    std::uint64_t epochStart_ = 0;
    std::uint32_t lastCount_ = 0;
    std::vector<acquire::Epoch> epochs_;
};

}  // namespace korvat::publish
