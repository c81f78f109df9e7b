// Reading rounds back from a JetStream stream, for the recorder: waits for
// the stream and its metadata, pulls messages in stream order and, with a
// durable name, acknowledges them only when told that what they carried is
// safely written, so that a recorder started again resumes right after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "publish/durable_lease.h"
#include "publish/meta_message.h"
#include "publish/nats_link.h"

namespace korvat::publish {

struct ReaderOptions {
    LinkOptions link;
    std::string subject;
    std::string stream;   ///< "": DefaultStream(subject)
    std::string durable;  ///< "": a consumer of this run only; claimed with a DurableLease
    /// Durable: the reader keeps its own record of where it stands, so the
    /// consumer on the server is made anew, to start after resumeAfter (a
    /// stream sequence; 0: as a new consumer would).
    bool ownRecord = false;
    std::uint64_t resumeAfter = 0;
    /// The stream's creation time when the record was written (UTC ns; 0:
    /// unknown): a stream made since holds nothing the record speaks of.
    std::int64_t resumeCreated = 0;
    bool fromStart = false;   ///< what the stream holds, not only what comes from now on
    double waitSeconds = 30;  ///< for the stream and its metadata to appear
    /// Set above one segment's messages and time (durable only).
    std::int64_t maxAckPending = 1000;
    double ackWaitSeconds = 60;
};

struct StreamMessage {
    std::uint64_t seq = 0;  ///< in the stream
    std::vector<unsigned char> data;
};

class StreamReader {
  public:
    /// Connects and waits (up to waitSeconds, or until *cancel) for the
    /// stream; creates or resumes the consumer. Throws Error, BadInput.
    StreamReader(ReaderOptions options, const std::atomic<bool>* cancel);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    /// The latest metadata message, waiting for one up to waitSeconds.
    /// Throws Error when none comes or it cannot be read.
    Meta WaitMeta();
    /// Appends up to max messages to out, waiting up to timeoutMs; returns
    /// how many came (0 on time-out). Throws Error once another reader has
    /// taken the durable name.
    std::size_t Fetch(std::vector<StreamMessage>* out, int max, int timeoutMs);
    /// Acknowledges every message up to seq (durable only); false if the
    /// server did not confirm it (it comes again then).
    bool AckThrough(std::uint64_t seq);
    /// True when this run resumes a durable consumer that had acknowledged
    /// something.
    bool Resumed() const { return resumed_; }
    const std::string& Stream() const { return stream_; }
    /// When the stream read was made (UTC ns, as the server says).
    std::int64_t StreamCreated() const { return created_; }
    const std::string& Shown() const { return link_->Shown(); }
    std::uint64_t Reconnects() const { return link_->Reconnects(); }

  private:
    bool WaitStream();
    void MakeConsumer();
    // Sends a pull request for up to max messages, open for timeoutMs.
    void Ask(int max, int timeoutMs);

    ReaderOptions options_;
    const std::atomic<bool>* cancel_;
    std::string stream_, consumer_;
    jsOptions jsOpts_{};
    std::unique_ptr<Link> link_;
    std::unique_ptr<DurableLease> lease_;  // gone before the link
    natsSubscription* sub_ = nullptr;      // on inbox_.*, where the pull requests are answered
    std::string inbox_, nextSubject_, reply_;
    std::uint64_t requestId_ = 0;
    int requestLeft_ = 0;  // messages the open request (answered on reply_) may still bring
    std::chrono::steady_clock::time_point requestUntil_{};
    bool resumed_ = false;
    std::int64_t created_ = 0;
    bool appeared_ = false;   // the stream was made after this reader started
    bool temporary_ = false;  // a consumer of this run, deleted at the end
    // Reply subjects of the messages not yet acknowledged, in stream order.
    std::deque<std::pair<std::uint64_t, std::string>> unacked_;
};

}  // namespace korvat::publish
