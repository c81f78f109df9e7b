// Publishing rounds to a JetStream stream from a thread of its own. The
// acquisition hands rounds over and never waits: they wait in a bounded
// buffer allocated up front until the stream acknowledges them, are sent
// again after a reconnect (the stream's duplicate window drops what had
// already arrived), and what the buffer cannot take is dropped and counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquire/assembler.h"
#include "publish/backoff.h"
#include "publish/meta_message.h"
#include "publish/nats_link.h"
#include "publish/round_message.h"

namespace korvat::publish {

struct PublisherOptions {
    LinkOptions link;
    std::string subject;               ///< rounds; metadata on SUBJECT.meta
    std::string stream;                ///< "": DefaultStream(subject)
    std::int64_t streamMaxBytes = -1;  ///< for a stream created here; -1: no limit
    double streamMaxAgeSeconds = 0;    ///< 0: no limit
    int streamReplicas = 1;
    double bufferSeconds = 10;  ///< rounds held for the server, at the run's rate
    /// Longest wait at Finish for the stream to acknowledge what is held.
    double finishSeconds = 10;
};

struct PublishStats {
    std::uint64_t rounds = 0;       ///< handed to Add
    std::uint64_t acked = 0;        ///< stored by the stream (duplicates included)
    std::uint64_t duplicates = 0;   ///< sent again and already stored
    std::uint64_t resent = 0;       ///< sends after a failure or a reconnect
    std::uint64_t dropped = 0;      ///< the buffer was full: never sent
    std::uint64_t undelivered = 0;  ///< still unacknowledged when Finish gave up
    std::uint64_t reconnects = 0;
    std::uint64_t failures = 0;   ///< sends refused or timed out
    std::uint64_t refused = 0;    ///< answers of a stream that would not store, or of none
    std::uint64_t recreated = 0;  ///< times the stream this publisher made was made again
    std::string refusal;          ///< the first refusal's reason, printable
    bool endAcked = false;        ///< the end-of-run message was stored
};

class Publisher {
  public:
    /// Connects, creates the stream when missing and allocates the buffer
    /// for bufferSeconds of rounds of `columns` channels at meta.sampleRate.
    /// meta.runId names the run. Throws BadInput for metadata a reader
    /// would refuse, Error when another publisher's run is live on the
    /// subject (its last round stored less than 10 s ago, no end after it).
    Publisher(PublisherOptions options, const Meta& meta);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    /// Sets what the metadata message says (start time, board) and queues
    /// it; sent before the next round and carried by every round after.
    /// Metadata a reader would refuse, or of another run, are ignored.
    void SetMeta(const Meta& meta);
    /// One round, in the acquisition's thread: copied into the buffer, or
    /// dropped and counted when it is full. Never waits for the network.
    void Add(const acquire::Rows& rows);
    /// Queues the end-of-run message (rounds: the run's rounds), waits up to
    /// finishSeconds for everything to be acknowledged and stops the thread.
    void Finish(std::uint64_t rounds);
    PublishStats Stats() const;
    const std::string& Stream() const { return stream_; }
    const std::string& Shown() const { return link_->Shown(); }
    std::size_t BufferRounds() const { return slots_.size(); }

  private:
    enum class State : std::uint8_t { kFree, kFilling, kReady, kSent, kAcked };
    struct Slot {
        State state = State::kFree;
        std::uint64_t round = 0;
        std::size_t bytes = 0;
        std::uint64_t sends = 0;
        std::vector<unsigned char> data;
    };
    static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* self);
    void Acked(natsMsg* msg, bool ok, bool duplicate, const jsPubAckErr* pae);
    // A refusal (lock held): backs off; a stream that is gone is made again.
    void Refused(natsStatus s, jsErrCode code, const char* text);
    void NoteRefusal(std::string why);  // lock held
    // True if it made the stream.
    bool EnsureStream();
    void RefuseIfInUse();
    void Run();
    // Sends the metadata, waiting for the answer; false if it was not stored.
    bool SendMeta();
    bool Send(std::size_t slot);
    void ResendAll();                             // lock held
    std::size_t Find(std::uint64_t round) const;  // lock held; slots_.size() if none
    // RUNID/ROUND or RUNID/end, without allocating.
    static constexpr std::size_t kMsgIdBytes = 2 * kRunIdBytes + 1 + 21;
    void MsgId(std::uint64_t round, bool end, char (&out)[kMsgIdBytes]) const;

    PublisherOptions options_;
    std::string stream_, metaSubject_;
    Meta meta_;
    std::string board_;
    RunId runId_{};
    std::string runIdHex_;
    std::vector<unsigned> channels_;
    jsOptions jsOpts_{};
    std::unique_ptr<Link> link_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;  // a ring: [head_, head_ + used_)
    Slot end_;                 // the end-of-run message, outside the ring
    std::size_t head_ = 0, used_ = 0;
    std::size_t cursor_ = 0;  // ring offset from head_ of the next slot to look at for sending
    std::string metaText_;
    bool metaPending_ = false;
    bool resendWanted_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    bool finishing_ = false;   // Finish waits for the answers
    bool idle_ = false;        // the thread waits for a round to send
    bool created_ = false;     // the stream was made by this publisher
    bool streamGone_ = false;  // a refusal said it is not there
    Backoff backoff_;
    bool probeOut_ = false;   // refusing: the one message sent to try again is unanswered
    bool sentAsync_ = false;  // the publisher's thread's own: a round was sent
    PublishStats stats_;
    std::thread thread_;
};

}  // namespace korvat::publish
