#include "publish/stream_reader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace korvat::publish {

namespace {

bool Cancelled(const std::atomic<bool>* c) {
    return c && c->load();
}

}  // namespace

StreamReader::StreamReader(ReaderOptions options, const std::atomic<bool>* cancel)
    : options_(std::move(options)), cancel_(cancel) {
    CheckSubject(options_.subject);
    stream_ = options_.stream.empty() ? DefaultStream(options_.subject) : options_.stream;
    CheckStreamName(stream_);
    if (!options_.durable.empty()) CheckStreamName(options_.durable);
    jsOptions_Init(&jsOpts_);
    jsOpts_.Wait = 5000;
    link_ = std::make_unique<Link>(options_.link, &jsOpts_);
    if (!WaitStream()) {
        if (Cancelled(cancel_)) throw Error("interrupted while waiting for stream " + stream_);
        throw TimedOut("no stream " + stream_ + " on " + link_->Shown() + " after " +
                       std::to_string(static_cast<int>(options_.waitSeconds)) + " s");
    }
    // Two readers on one durable consumer would each get every other message.
    if (!options_.durable.empty())
        lease_ = std::make_unique<DurableLease>(*link_, stream_, options_.durable);
    MakeConsumer();
}

StreamReader::~StreamReader() {
    // A pull request may still be bringing messages, and the client's
    // reading thread may be handing one to the subscription: ending the
    // subscription under it frees what that thread is about to lock. So the
    // consumer goes first (nothing more is sent), then the connection (its
    // thread is joined), and only then the subscription.
    if (temporary_)
        js_DeleteConsumer(link_->Js(), stream_.c_str(), consumer_.c_str(), nullptr, nullptr);
    lease_.reset();
    link_.reset();
    if (sub_) natsSubscription_Destroy(sub_);
}

bool StreamReader::WaitStream() {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(options_.waitSeconds * 1000));
    for (bool firstTry = true;; firstTry = false) {
        jsStreamInfo* si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s = js_GetStreamInfo(&si, link_->Js(), stream_.c_str(), nullptr, &jerr);
        if (s == NATS_OK) {
            jsStreamInfo_Destroy(si);
            // A stream that appeared while waiting holds only what came after
            // this recorder started.
            if (!firstTry) appeared_ = true;
            return true;
        }
        if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr && link_->Connected())
            throw Error(
                Reason("cannot look up stream " + stream_ + " on " + link_->Shown(), s, jerr));
        if (Cancelled(cancel_) || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void StreamReader::MakeConsumer() {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, link_->Js(), stream_.c_str(), nullptr, &jerr);
    if (s != NATS_OK) throw Error(Reason("cannot look up stream " + stream_, s, jerr));
    const std::uint64_t firstSeq = si->State.FirstSeq, lastSeq = si->State.LastSeq;
    created_ = si->Created;
    jsStreamInfo_Destroy(si);

    std::uint64_t start =
        options_.fromStart || appeared_ ? std::max<std::uint64_t>(firstSeq, 1) : lastSeq + 1;
    const bool durable = !options_.durable.empty();
    if (durable) {
        consumer_ = options_.durable;
        jsConsumerInfo* ci = nullptr;
        jerr = static_cast<jsErrCode>(0);
        s = js_GetConsumerInfo(&ci, link_->Js(), stream_.c_str(), consumer_.c_str(), nullptr,
                               &jerr);
        if (s == NATS_OK) {
            // Resume right after what was acknowledged. Made again at that
            // point, so that what the killed run had fetched comes at once
            // and in order, not after its acknowledgement time.
            const std::uint64_t floor = ci->AckFloor.Stream;
            if (!options_.ownRecord) {
                start = floor > 0 ? floor + 1 : std::max<std::uint64_t>(ci->Config->OptStartSeq, 1);
                resumed_ = floor > 0;
            }
            jsConsumerInfo_Destroy(ci);
            jerr = static_cast<jsErrCode>(0);
            s = js_DeleteConsumer(link_->Js(), stream_.c_str(), consumer_.c_str(), nullptr, &jerr);
            if (s != NATS_OK) throw Error(Reason("cannot resume consumer " + consumer_, s, jerr));
        } else if (s != NATS_NOT_FOUND && jerr != JSConsumerNotFoundErr) {
            throw Error(Reason("cannot look up consumer " + consumer_, s, jerr));
        }
        // What the reader's own record says, whatever the server's consumer
        // (made by another, or for files since removed) had reached.
        if (options_.ownRecord && options_.resumeAfter > 0) {
            start = options_.resumeAfter + 1;
            resumed_ = true;
            // A stream made anew (a server started on an empty store) counts
            // from 1 again: all it holds came after the record.
            const bool anew = options_.resumeAfter > lastSeq ||
                              (options_.resumeCreated != 0 && options_.resumeCreated != created_);
            if (anew) start = std::max<std::uint64_t>(firstSeq, 1);
        }
    } else {
        consumer_ = "korvat-record-" + std::to_string(::getpid()) + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        temporary_ = true;
    }
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = consumer_.c_str();
    cc.FilterSubject = options_.subject.c_str();
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = start;
    if (durable) {
        cc.AckPolicy = js_AckAll;
        cc.MaxAckPending = options_.maxAckPending;
        cc.AckWait = static_cast<int64_t>(options_.ackWaitSeconds * 1e9);
    } else {
        cc.AckPolicy = js_AckNone;
        // Gone by itself if this run is killed.
        cc.InactiveThreshold = static_cast<int64_t>(60e9);
    }
    jsConsumerInfo* ci = nullptr;
    // A cluster that just lost a node answers again once it has chosen anew.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(options_.waitSeconds * 1000));
    for (;;) {
        jerr = static_cast<jsErrCode>(0);
        s = js_AddConsumer(&ci, link_->Js(), stream_.c_str(), &cc, nullptr, &jerr);
        if (s == NATS_OK) break;
        const bool transient = s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS ||
                               jerr == JSClusterNotAvailErr || jerr == JSStreamOfflineErr;
        if (!transient || Cancelled(cancel_) || std::chrono::steady_clock::now() >= until)
            throw Error(Reason("cannot create consumer " + consumer_, s, jerr));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    jsConsumerInfo_Destroy(ci);
    // Pull requests are sent and answered here, not by the client's fetch:
    // in libnats 3.4, the end of a request the client had given up on,
    // coming during the next fetch, ends that one early with its request
    // still open, and what that request brings later is written past the
    // batch the following fetch allocated.
    natsInbox* inbox = nullptr;
    s = natsInbox_Create(&inbox);
    if (s == NATS_OK) {
        inbox_ = inbox;
        natsInbox_Destroy(inbox);
        s = natsConnection_SubscribeSync(&sub_, link_->Conn(), (inbox_ + ".*").c_str());
    }
    if (s != NATS_OK) throw Error(Reason("cannot subscribe to " + options_.subject, s));
    nextSubject_ = "$JS.API.CONSUMER.MSG.NEXT." + stream_ + "." + consumer_;
}

Meta StreamReader::WaitMeta() {
    const std::string subject = MetaSubject(options_.subject);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(options_.waitSeconds * 1000));
    for (;;) {
        natsMsg* msg = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s =
            js_GetLastMsg(&msg, link_->Js(), stream_.c_str(), subject.c_str(), nullptr, &jerr);
        if (s == NATS_OK) {
            const std::string text(natsMsg_GetData(msg),
                                   static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
            natsMsg_Destroy(msg);
            Meta m;
            std::string why;
            if (!DecodeMeta(text, &m, &why)) throw Error("stream " + stream_ + ": " + why);
            return m;
        }
        if (Cancelled(cancel_)) throw Error("interrupted while waiting for " + subject);
        if (std::chrono::steady_clock::now() >= until)
            throw TimedOut("no metadata on " + subject + " in stream " + stream_ + " after " +
                           std::to_string(static_cast<int>(options_.waitSeconds)) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void StreamReader::Ask(int max, int timeoutMs) {
    ++requestId_;
    reply_ = inbox_ + "." + std::to_string(requestId_);
    const std::string body = "{\"batch\":" + std::to_string(max) + ",\"expires\":" +
                             std::to_string(static_cast<std::int64_t>(timeoutMs) * 1000000) + "}";
    // Over by then even if its end never comes (a reconnect drops it).
    requestUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs + 1000);
    requestLeft_ =
        natsConnection_PublishRequest(link_->Conn(), nextSubject_.c_str(), reply_.c_str(),
                                      body.data(), static_cast<int>(body.size())) == NATS_OK
            ? max
            : 0;
}

std::size_t StreamReader::Fetch(std::vector<StreamMessage>* out, int max, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (lease_ && lease_->Lost())
        throw Error("durable name " + options_.durable +
                    " was taken by another reader while this one was cut off");
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t n = 0;
    for (;;) {
        const auto now = Clock::now();
        if (requestLeft_ <= 0 || now >= requestUntil_) {
            if (n > 0) break;  // what came is handed over first
            Ask(max, timeoutMs);
            if (requestLeft_ <= 0) {
                // Not connected: the client reconnects meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return 0;
            }
        }
        int pending = 0;
        natsSubscription_GetPending(sub_, &pending, nullptr);
        if (n > 0 && pending == 0) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (n == 0 && left <= 0) break;
        natsMsg* m = nullptr;
        const natsStatus s =
            natsSubscription_NextMsg(&m, sub_, n > 0 ? 1 : std::max<std::int64_t>(left, 1));
        if (s != NATS_OK) {
            // A closed connection answers at once: no busy wait on it.
            if (s != NATS_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const char* status = nullptr;
        if (natsMsgHeader_Get(m, "Status", &status) == NATS_OK && status) {
            // 408: the request expired; 409: the consumer refused it (too
            // many waiting, or unacknowledged); 100: a heartbeat.
            // Statuses come on the request's own reply subject.
            const int code = std::atoi(status);
            const bool ours = reply_ == natsMsg_GetSubject(m);
            natsMsg_Destroy(m);
            if (ours && code >= 400) {
                requestLeft_ = 0;
                if (code != 408 && n == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        // Messages carry their stream subject: counted against the open
        // request, which at worst asks again a little early.
        --requestLeft_;
        jsMsgMetaData* md = nullptr;
        if (natsMsg_GetMetaData(&md, m) != NATS_OK) {
            natsMsg_Destroy(m);
            continue;
        }
        StreamMessage sm;
        sm.seq = md->Sequence.Stream;
        jsMsgMetaData_Destroy(md);
        const auto* d = reinterpret_cast<const unsigned char*>(natsMsg_GetData(m));
        sm.data.assign(d, d + natsMsg_GetDataLength(m));
        if (!options_.durable.empty() && natsMsg_GetReply(m))
            unacked_.emplace_back(sm.seq, natsMsg_GetReply(m));
        natsMsg_Destroy(m);
        out->push_back(std::move(sm));
        if (++n == static_cast<std::size_t>(max)) break;
    }
    return n;
}

bool StreamReader::AckThrough(std::uint64_t seq) {
    // With acknowledge-all, the last one up to seq stands for all before it.
    std::string reply;
    while (!unacked_.empty() && unacked_.front().first <= seq) {
        reply = std::move(unacked_.front().second);
        unacked_.pop_front();
    }
    if (reply.empty()) return true;
    natsMsg* answer = nullptr;
    const natsStatus s =
        natsConnection_RequestString(&answer, link_->Conn(), reply.c_str(), "+ACK", 5000);
    natsMsg_Destroy(answer);
    return s == NATS_OK;
}

}  // namespace korvat::publish
