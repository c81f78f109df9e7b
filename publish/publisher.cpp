#include "publish/publisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "publish/round_message.h"
#include "publish/subject_match.h"

namespace korvat::publish {

namespace {

constexpr int64_t kAckWaitMs = 5000;
// Room beside a message for its protocol line (subject, reply inbox) and
// headers (message id, stream name).
constexpr std::size_t kProtocolBytes = 4096;
// A round of another run stored this recently means its publisher is live.
constexpr std::int64_t kLiveNs = 10'000'000'000;

// Reads the two flag bytes at offset 6 in the host's byte order. A message under 8 bytes gives 0,
// so it does not count as an end.
std::uint16_t FlagsOf(const void* data, std::size_t bytes) {
    std::uint16_t f = 0;
    if (bytes >= 8) std::memcpy(&f, static_cast<const unsigned char*>(data) + 6, sizeof f);
    return f;
}

}  // namespace

Publisher::Publisher(PublisherOptions options, const Meta& meta)
    : options_(std::move(options)), meta_(meta) {
    CheckSubject(options_.subject);
    stream_ = options_.stream.empty() ? DefaultStream(options_.subject) : options_.stream;
    CheckStreamName(stream_);
    metaSubject_ = MetaSubject(options_.subject);
    channels_ = meta.channels;
    if (!(meta.sampleRate > 0) || channels_.empty())
        throw BadInput("publishing needs a rate and channels");
    // What is known before the start: the board's name and the start time
    // may come with SetMeta.
    Meta known = meta;
    if (known.board.empty()) known.board = "-";
    if (known.startTime.empty()) known.startTime = "1970-01-01T00:00:00.000Z";
    std::string why;
    metaText_ = EncodeMeta(known, &why);
    if (metaText_.empty() || !ParseRunId(meta.runId, &runId_))
        throw BadInput("cannot publish this run: " + why);
    runIdHex_ = RunIdHex(runId_);
    board_ = meta.board.substr(0, kMaxBoardName);

    jsOptions_Init(&jsOpts_);
    jsOpts_.Wait = kAckWaitMs;
    jsOpts_.PublishAsync.AckHandler = &Publisher::OnAck;
    jsOpts_.PublishAsync.AckHandlerClosure = this;
    jsOpts_.PublishAsync.MaxPending = 256;
    jsOpts_.PublishAsync.StallWait = 50;
    // Every round carries the run's metadata.
    const std::size_t bytes = MaxMessageBytes(kMaxBoardName, channels_.size(), kMaxMetaBytes);
    LinkOptions link = options_.link;
    // The publisher's own thread sends: no wake-up of another one per round;
    // and a round with its protocol line and headers goes in one write.
    link.sendAsap = true;
    link.ioBufferBytes = static_cast<int>(bytes + kProtocolBytes);
    link.onReconnected = [this] {
        std::lock_guard<std::mutex> g(lock_);
        resendWanted_ = true;
        wake_.notify_all();
    };
    link_ = std::make_unique<Link>(link, &jsOpts_);
    created_ = EnsureStream();
    RefuseIfInUse();

    const double rounds =
        std::ceil(options_.bufferSeconds * meta.sampleRate / acquire::kSamplesPerBlock);
    slots_.resize(static_cast<std::size_t>(std::clamp(rounds, 2.0, 1e7)));
    for (Slot& s : slots_) s.data.resize(bytes);
    end_.data.resize(bytes);
    thread_ = std::thread(&Publisher::Run, this);
}

// Stops the thread without waiting for deliveries; only Finish waits for the ring to empty.
Publisher::~Publisher() {
    {
        std::lock_guard<std::mutex> g(lock_);
        finished_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    link_.reset();  // before the slots the ack handler reads
}

bool Publisher::EnsureStream() {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, link_->Js(), stream_.c_str(), nullptr, &jerr);
    if (s == NATS_OK) {
        bool data = false, meta = false;
        for (int k = 0; k < si->Config->SubjectsLen; ++k) {
            data = data || SubjectMatches(si->Config->Subjects[k], options_.subject);
            meta = meta || SubjectMatches(si->Config->Subjects[k], metaSubject_);
        }
        jsStreamInfo_Destroy(si);
        if (!data || !meta)
            throw Error("stream " + stream_ + " on " + link_->Shown() + " does not take subjects " +
                        options_.subject + " and " + metaSubject_);
        return false;
    }
    if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr)
        throw Error(Reason("cannot look up stream " + stream_ + " on " + link_->Shown(), s, jerr));
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {options_.subject.c_str(), metaSubject_.c_str()};
    cfg.Name = stream_.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 2;
    cfg.Storage = js_FileStorage;
    cfg.MaxBytes = options_.streamMaxBytes > 0 ? options_.streamMaxBytes : -1;
    const auto ns = [](double sec) { return static_cast<int64_t>(sec * 1e9); };
    cfg.MaxAge = options_.streamMaxAgeSeconds > 0 ? ns(options_.streamMaxAgeSeconds) : 0;
    // The duplicate window may not outlast the messages.
    double window = 120;
    if (options_.streamMaxAgeSeconds > 0) window = std::min(window, options_.streamMaxAgeSeconds);
    cfg.Duplicates = ns(window);
    cfg.Replicas = options_.streamReplicas;
    jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, link_->Js(), &cfg, nullptr, &jerr);
    if (s != NATS_OK)
        throw Error(Reason("cannot create stream " + stream_ + " on " + link_->Shown(), s, jerr));
    jsStreamInfo_Destroy(si);
    return true;
}

void Publisher::RefuseIfInUse() {
    natsMsg* msg = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_GetLastMsg(&msg, link_->Js(), stream_.c_str(), options_.subject.c_str(), nullptr,
                      &jerr) != NATS_OK)
        return;  // nothing on the subject yet
    RoundView v;
    const bool round = DecodeRound(
        natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)), &v, nullptr);
    const std::int64_t stored = natsMsg_GetTime(msg);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::string text;
    if (round && !(v.header.flags & kFlagEnd) && v.header.runId != runId_ && stored > 0 &&
        now - stored < kLiveNs) {
        // Shown on a terminal: only what is plain text.
        const std::string board(v.header.board);
        char ago[32];
        std::snprintf(ago, sizeof ago, "%.1f",
                      static_cast<double>(std::max<std::int64_t>(now - stored, 0)) * 1e-9);
        text = options_.subject + " is in use by run " + RunIdHex(v.header.runId) + " (" +
               (PlainText(board, kMaxBoardName) ? board : std::string("a board")) +
               ", last round " + ago + " s ago)";
    }
    natsMsg_Destroy(msg);
    if (!text.empty()) throw Error(text);
}

void Publisher::SetMeta(const Meta& meta) {
    std::string text = EncodeMeta(meta);
    RunId id{};
    // Only what a reader takes goes out; the run stays the one it began as.
    if (text.empty() || !ParseRunId(meta.runId, &id) || id != runId_) return;
    std::lock_guard<std::mutex> g(lock_);
    meta_ = meta;
    board_ = meta.board.substr(0, kMaxBoardName);
    metaText_ = std::move(text);
    metaPending_ = true;
    wake_.notify_all();
}

void Publisher::Add(const acquire::Rows& rows) {
    std::size_t idx = 0;
    RoundHeader h;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++stats_.rounds;
        if (used_ == slots_.size() || finished_) {
            ++stats_.dropped;
            return;
        }
        idx = (head_ + used_) % slots_.size();
        slots_[idx].state = State::kFilling;
        ++used_;
        h.board = board_;
        h.runId = runId_;
        h.meta = metaText_;  // changed only by SetMeta, in this thread
        h.sampleRate = meta_.sampleRate;
        h.rangeCode = static_cast<std::uint8_t>(meta_.rangeCode);
    }
    Slot& s = slots_[idx];
    s.bytes = EncodeRound(rows, channels_.data(), h, s.data.data());
    s.round = rows.round;
    s.sends = 0;
    std::lock_guard<std::mutex> g(lock_);
    s.state = State::kReady;
    // A thread busy sending finds it without being woken.
    if (idle_) wake_.notify_all();
}

void Publisher::MsgId(std::uint64_t round, bool end, char (&out)[kMsgIdBytes]) const {
    // The run id tells this run from any other, whose rounds count from 0 too.
    std::snprintf(out, sizeof out, "%s/", runIdHex_.c_str());
    const std::size_t at = runIdHex_.size() + 1;
    if (end)
        std::snprintf(out + at, sizeof out - at, "end");
    else
        std::snprintf(out + at, sizeof out - at, "%llu", static_cast<unsigned long long>(round));
}

// Binary search for a round's offset from head_, or slots_.size() if it is not held. Gaps are
// fine: among 4, 5, 7 the search for 7 looks at 5, then at 7, and returns 2. A slot being filled
// is the newest and counts as higher than any round. The caller holds lock_.
std::size_t Publisher::Find(std::uint64_t round) const {
    // Rounds rise through the ring.
    std::size_t lo = 0, hi = used_;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        const Slot& s = slots_[(head_ + mid) % slots_.size()];
        if (s.state == State::kFilling || s.round >= round)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo < used_) {
        const std::size_t idx = (head_ + lo) % slots_.size();
        if (slots_[idx].state != State::kFilling && slots_[idx].round == round) return lo;
    }
    return slots_.size();
}

void Publisher::OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* self) {
    static_cast<Publisher*>(self)->Acked(msg, pa != nullptr && pae == nullptr,
                                         pa != nullptr && pa->Duplicate, pae);
    natsMsg_Destroy(msg);
}

void Publisher::Refused(natsStatus s, jsErrCode code, const char* text) {
    ++stats_.failures;
    probeOut_ = false;
    backoff_.Refused(std::chrono::steady_clock::now());
    // No stream taking the subject, or a cluster choosing a new leader for
    // it: the publisher's thread looks.
    if (s == NATS_NO_RESPONDERS || code == JSStreamNotFoundErr) {
        streamGone_ = true;
        return;
    }
    // A time-out is a server away or busy, not a refusal.
    if (code == 0) return;
    NoteRefusal(text && *text ? text : natsStatus_GetText(s));
}

void Publisher::NoteRefusal(std::string why) {
    ++stats_.refused;
    if (!stats_.refusal.empty()) return;
    // The server's words, bounded and printable.
    if (why.size() > 160) why.resize(160);
    for (char& c : why)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    stats_.refusal = why;
}

void Publisher::Acked(natsMsg* msg, bool ok, bool duplicate, const jsPubAckErr* pae) {
    const void* data = natsMsg_GetData(msg);
    const auto bytes = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    std::uint64_t round = 0;
    if (!PeekRound(data, bytes, &round)) return;
    std::lock_guard<std::mutex> g(lock_);
    // Only a thread waiting on answers is woken: Finish, a probe after a
    // refusal, or a round to be sent again; the rest are taken in passing.
    const bool wake = finishing_ || probeOut_ || !ok;
    if (ok) {
        backoff_.Taken();
        probeOut_ = false;
    } else {
        Refused(pae ? pae->Err : NATS_ERR, pae ? pae->ErrCode : static_cast<jsErrCode>(0),
                pae ? pae->ErrText : nullptr);
    }
    if (FlagsOf(data, bytes) & kFlagEnd) {
        if (end_.state == State::kSent) end_.state = ok ? State::kAcked : State::kReady;
        if (ok) stats_.endAcked = true;
        if (wake) wake_.notify_all();
        return;
    }
    const std::size_t off = Find(round);
    if (off == slots_.size()) return;  // an earlier send's answer
    Slot& s = slots_[(head_ + off) % slots_.size()];
    if (ok && s.state != State::kAcked) {
        ++stats_.acked;
        if (duplicate) ++stats_.duplicates;
        s.state = State::kAcked;
        while (used_ > 0 && slots_[head_].state == State::kAcked) {
            slots_[head_].state = State::kFree;
            head_ = (head_ + 1) % slots_.size();
            --used_;
            if (cursor_ > 0) --cursor_;
        }
    } else if (s.state == State::kSent) {
        s.state = State::kReady;
        cursor_ = std::min(cursor_, off);
    }
    if (wake) wake_.notify_all();
}

void Publisher::ResendAll() {
    for (std::size_t k = 0; k < used_; ++k) {
        Slot& s = slots_[(head_ + k) % slots_.size()];
        if (s.state == State::kSent) s.state = State::kReady;
    }
    if (end_.state == State::kSent) end_.state = State::kReady;
    cursor_ = 0;
    probeOut_ = false;
}

bool Publisher::SendMeta() {
    std::string text, id;
    {
        std::lock_guard<std::mutex> g(lock_);
        text = metaText_;
        id = "meta/" + RunIdHex(runId_) + "/" + std::to_string(std::hash<std::string>{}(text));
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.ExpectStream = stream_.c_str();
    po.MaxWait = kAckWaitMs;
    jsPubAck* pa = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_Publish(&pa, link_->Js(), metaSubject_.c_str(), text.data(),
                                    static_cast<int>(text.size()), &po, &jerr);
    jsPubAck_Destroy(pa);
    if (s == NATS_OK) return true;
    std::lock_guard<std::mutex> g(lock_);
    Refused(s, jerr, nullptr);
    return false;
}

void Publisher::Run() {
    using namespace std::chrono;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        if (finished_) return;
        if (resendWanted_) {
            resendWanted_ = false;
            g.unlock();
            // The answers for what was in flight went with the old
            // connection: all of it goes again.
            // libnats 3.4 makes its list of them at the first send and reads
            // it unchecked: a reconnect before that must not ask for it.
            natsMsgList pending{};
            if (sentAsync_ && js_PublishAsyncGetPendingList(&pending, link_->Js()) == NATS_OK)
                natsMsgList_Destroy(&pending);
            g.lock();
            ResendAll();
            continue;
        }
        const bool connected = link_->Connected();
        if (connected && streamGone_) {
            streamGone_ = false;
            g.unlock();
            jsStreamInfo* si = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            const natsStatus st =
                js_GetStreamInfo(&si, link_->Js(), stream_.c_str(), nullptr, &jerr);
            jsStreamInfo_Destroy(si);
            const bool missing = st == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr;
            // A server started again on an empty store: the stream this
            // publisher made is made again, and told the run's metadata.
            bool made = false;
            if (missing && created_) {
                try {
                    made = EnsureStream();
                } catch (const Error&) {
                    // Tried again after the next refusal.
                }
            }
            g.lock();
            if (missing) NoteRefusal("no stream " + stream_ + " takes the messages");
            if (made) {
                ++stats_.recreated;
                metaPending_ = true;
            }
        }
        // After a refusal nothing goes until the wait is over, and then one
        // message at a time until one is taken.
        if (backoff_.Waiting(steady_clock::now())) {
            wake_.wait_until(g, backoff_.Until(), [this] { return finished_ || resendWanted_; });
            continue;
        }
        if (probeOut_) {
            wake_.wait_for(g, milliseconds(100));
            continue;
        }
        if (connected && metaPending_) {
            metaPending_ = false;
            g.unlock();
            const bool ok = SendMeta();
            g.lock();
            if (ok)
                backoff_.Taken();
            else
                metaPending_ = true;
            continue;
        }
        // The next round to send, or the end once everything before it is in.
        Slot* next = nullptr;
        while (connected && cursor_ < used_) {
            Slot& s = slots_[(head_ + cursor_) % slots_.size()];
            if (s.state == State::kFilling) break;
            ++cursor_;
            if (s.state == State::kReady) {
                next = &s;
                break;
            }
        }
        if (!next && connected && used_ == 0 && end_.state == State::kReady) next = &end_;
        if (!next) {
            idle_ = true;
            wake_.wait_for(g, milliseconds(100));
            idle_ = false;
            continue;
        }
        const bool end = next == &end_;
        natsMsg* msg = nullptr;
        const std::uint64_t round = next->round;
        // Copied under the lock: an old send's answer may free the slot.
        natsStatus st = natsMsg_Create(&msg, options_.subject.c_str(), nullptr,
                                       reinterpret_cast<const char*>(next->data.data()),
                                       static_cast<int>(next->bytes));
        next->state = State::kSent;
        if (next->sends++ > 0) ++stats_.resent;
        if (backoff_.Refusing()) probeOut_ = true;
        char id[kMsgIdBytes];
        MsgId(round, end, id);
        g.unlock();
        if (st == NATS_OK) {
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MsgId = id;
            po.ExpectStream = stream_.c_str();
            po.MaxWait = kAckWaitMs;
            st = js_PublishMsgAsync(link_->Js(), &msg, &po);
            sentAsync_ = sentAsync_ || st == NATS_OK;
        }
        natsMsg_Destroy(msg);  // null once the library took it
        g.lock();
        if (st != NATS_OK) {
            ++stats_.failures;
            probeOut_ = false;
            if (end) {
                if (end_.state == State::kSent) end_.state = State::kReady;
            } else {
                const std::size_t off = Find(round);
                if (off < slots_.size()) {
                    Slot& s = slots_[(head_ + off) % slots_.size()];
                    if (s.state == State::kSent) s.state = State::kReady;
                    cursor_ = std::min(cursor_, off);
                }
            }
            wake_.wait_for(g, milliseconds(50));
        }
    }
}

void Publisher::Finish(std::uint64_t rounds) {
    std::unique_lock<std::mutex> g(lock_);
    RoundHeader h;
    h.board = board_;
    h.runId = runId_;
    h.meta = metaText_;
    h.round = rounds;
    // When the run ended: a reader weighs the count against the time.
    h.receiveTimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    h.sampleRate = meta_.sampleRate;
    h.rangeCode = static_cast<std::uint8_t>(meta_.rangeCode);
    for (unsigned c : channels_) h.channelMask |= 1u << (c - 1);
    end_.bytes = EncodeEnd(h, end_.data.data());
    end_.round = rounds;
    end_.state = State::kReady;
    finishing_ = true;
    wake_.notify_all();
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<int64_t>(options_.finishSeconds * 1000));
    wake_.wait_until(g, until, [&] { return used_ == 0 && end_.state == State::kAcked; });
    stats_.undelivered = used_;
    finished_ = true;
    wake_.notify_all();
    g.unlock();
    if (thread_.joinable()) thread_.join();
}

PublishStats Publisher::Stats() const {
    std::lock_guard<std::mutex> g(lock_);
    PublishStats s = stats_;
    // This count is kept by Link, so it is filled into the copy here.
    s.reconnects = link_->Reconnects();
    return s;
}

}  // namespace korvat::publish
