#include <chrono>

#include "acquire/session.h"
#include "korvat/korvat_version.h"
#include "publish/meta_message.h"
#include "publish/publisher.h"
#include "publish/round_message.h"
#include "tool/args.h"
#include "tool/nats_args.h"
#include "tool/publish_option.h"
#include "tool/report.h"

namespace korvat::tool {

namespace {

class NatsPublish final : public PublishHook {
  public:
    NatsPublish(publish::PublisherOptions o, publish::Meta meta, const files::RecordingInfo& info)
        : info_(info), meta_(std::move(meta)), pub_(std::move(o), meta_) {}

    void Add(const acquire::Rows& rows, const acquire::Session&) override {
        if (!metaSent_) {
            metaSent_ = true;
            meta_.board = info_.board;
            meta_.sampleRate = info_.sampleRate;
            // The local file's start, set by now from one clock reading:
            // the two files say the same.
            meta_.startTime = info_.startTime;
            meta_.startTimeNs = info_.startTimeNs;
            meta_.runId = info_.runId;
            pub_.SetMeta(meta_);
        }
        pub_.Add(rows);
    }
    void Finish(std::uint64_t rounds) override { pub_.Finish(rounds); }
    void Summary(std::FILE* out, bool quiet) override {
        const publish::PublishStats s = pub_.Stats();
        const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
        if (!quiet)
            std::fprintf(out,
                         "published to %s, stream %s: %llu rounds, %llu stored, %llu sent again, "
                         "%llu reconnects\n",
                         pub_.Shown().c_str(), pub_.Stream().c_str(), u(s.rounds), u(s.acked),
                         u(s.resent), u(s.reconnects));
        const std::uint64_t lost = s.dropped + s.undelivered;
        // One line for all of it: a refusing stream is the cause of the loss.
        std::string refused;
        if (s.recreated > 0)
            refused = "stream " + pub_.Stream() + " was gone and was made again (" +
                      std::to_string(s.recreated) +
                      (s.recreated == 1 ? " time), without what it held before; "
                                        : " times), without what it held before; ");
        else if (s.refused > 0)
            refused = "stream " + pub_.Stream() + " refused " + std::to_string(s.refused) +
                      " messages (" + s.refusal + "); ";
        if (lost > 0)
            std::fprintf(stderr,
                         "korvat: warning: %s%llu rounds not published (%llu dropped with the "
                         "buffer full, %llu unacknowledged at the end); the local file is "
                         "complete\n",
                         refused.c_str(), u(lost), u(s.dropped), u(s.undelivered));
        else if (!refused.empty())
            std::fprintf(stderr,
                         "korvat: warning: %sthe rounds held here were published in the end; the "
                         "local file is complete\n",
                         refused.c_str());
    }

  private:
    const files::RecordingInfo& info_;
    // Must stay declared before pub_, whose initialiser reads it; members are initialised in
    // declaration order.
    publish::Meta meta_;
    publish::Publisher pub_;
    bool metaSent_ = false;
};

}  // namespace

std::unique_ptr<PublishHook> OpenPublish(const PublishArgs& a, const files::RecordingInfo& info,
                                         bool simulated, unsigned rateCode) {
    if (a.url.empty()) return nullptr;
    publish::PublisherOptions o;
    o.link = LinkFrom(a.url, a.nats);
    o.subject = a.subject;
    o.stream = a.stream;
    o.streamMaxBytes = a.maxBytes;
    o.streamMaxAgeSeconds = a.maxAgeSeconds;
    o.streamReplicas = a.replicas;
    o.bufferSeconds = a.bufferSeconds;
    publish::Meta meta;
    meta.korvat = KORVAT_VERSION_STRING;
    meta.board = info.board;
    meta.configuration = info.configuration;
    meta.simulated = simulated;
    meta.sampleRate = info.sampleRate;
    meta.rateCode = rateCode;
    meta.rangeCode = info.rangeCode;
    meta.rangeLow = info.rangeLow;
    meta.rangeHigh = info.rangeHigh;
    meta.channels = info.channels;
    meta.runId = info.runId;
    meta.labels = info.labels;
    meta.notes = info.notes;
    // The labels and notes must fit beside the longest board name a run
    // can have, or the real metadata could not follow at the start.
    publish::Meta widest = meta;
    widest.board = std::string(publish::kMaxBoardName, 'x');
    widest.startTime = "1970-01-01T00:00:00.000Z";
    if (std::string why; publish::EncodeMeta(widest, &why).empty())
        throw UsageError("--name, --unit and --note: too much for the stream's metadata (" + why +
                         "): shorten them");
    return Guarded([&] { return std::make_unique<NatsPublish>(o, meta, info); });
}

}  // namespace korvat::tool
