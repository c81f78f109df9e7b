#include "bench/scale_board.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "acquire/assembler.h"
#include "acquire/record.h"
#include "bench/task_cpu.h"
#include "protocol/board.h"
#include "publish/run_id.h"

namespace korvat::bench {

namespace {
constexpr unsigned kTopRate = static_cast<unsigned>(board::kRateCodes - 1);
constexpr unsigned kRange = board::kDefaultRangeCode;

// As the tool writes a start time: a reader refuses metadata without one.
std::string IsoUtc(std::int64_t ns) {
    const std::time_t t = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char s[80];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ns / 1'000'000 % 1000));
    return s;
}
}  // namespace

PublishingBoard::PublishingBoard(int index, std::uint16_t boardPort, BoardSettings settings,
                                 std::shared_future<void> go)
    : index_(index),
      boardPort_(boardPort),
      settings_(std::move(settings)),
      go_(std::move(go)),
      ready_(readyPromise_.get_future()) {
    thread_ = std::thread(&PublishingBoard::Run, this);
}

PublishingBoard::~PublishingBoard() {
    // Run waits on go_ without a timeout, so this join returns only once the owner has released
    // it.
    if (thread_.joinable()) thread_.join();
}

std::string PublishingBoard::Subject(int index) {
    char s[32];
    std::snprintf(s, sizeof s, "korvat.scale.b%02d", index);
    return s;
}

std::string PublishingBoard::Tag(const char* part) const {
    char s[16];
    std::snprintf(s, sizeof s, "b%02d %s", index_, part);
    return s;
}

bool PublishingBoard::WaitReady(double seconds) {
    if (ready_.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready)
        return false;
    // The promise is also set on failure, after the error is stored. Call this before go is
    // released, while a ready run is parked and not writing the result.
    return result_.error.empty();
}

publish::PublishStats PublishingBoard::Live() const {
    std::lock_guard<std::mutex> g(liveLock_);
    // The lock covers the Stats call as well as the null test, so the publisher cannot be
    // destroyed halfway through it.
    return publisher_ ? publisher_->Stats() : publish::PublishStats{};
}

BoardResult PublishingBoard::Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
}

void PublishingBoard::Run() {
    bool readySaid = false;
    try {
        NameThisThread(Tag("recv"));
        acquire::Options opt;
        opt.boardIp = "127.0.0.1";
        opt.boardPort = boardPort_;
        opt.rateCode = kTopRate;
        opt.rangeCode = kRange;
        acquire::Session session(opt);
        session.Connect();

        NameThisThread(Tag("pub"));
        publish::PublisherOptions po;
        po.link.address = publish::ParseNatsAddress(settings_.url);
        po.subject = Subject(index_);
        po.streamMaxBytes = settings_.streamMaxBytes;
        po.bufferSeconds = settings_.bufferSeconds;
        publish::Meta meta;
        meta.korvat = "bench";
        meta.board = "127.0.0.1:" + std::to_string(boardPort_) + " (simulated)";
        meta.simulated = true;
        meta.runId = publish::RunIdHex(publish::NewRunId());
        meta.sampleRate = session.SampleRate();
        meta.rateCode = kTopRate;
        meta.rangeCode = kRange;
        meta.rangeLow = board::RangeOf(kRange).Low();
        meta.rangeHigh = board::RangeOf(kRange).High();
        for (unsigned c = 1; c <= board::kChannels; ++c) meta.channels.push_back(c);
        publish::Publisher pub(po, meta);
        struct Shown {  // Live() reads it until it goes
            PublishingBoard* board;
            ~Shown() {
                std::lock_guard<std::mutex> g(board->liveLock_);
                board->publisher_ = nullptr;
            }
        } shown{this};
        {
            std::lock_guard<std::mutex> g(liveLock_);
            publisher_ = &pub;
        }

        NameThisThread(Tag("sess"));
        readySaid = true;
        readyPromise_.set_value();
        go_.wait();

        bool metaSent = false;
        acquire::Assembler rows(meta.channels, [&](const acquire::Rows& r) {
            if (!metaSent) {
                // As the tool does: the start time is known at the first round.
                metaSent = true;
                meta.startTimeNs = session.StartTimeNs();
                meta.startTime = IsoUtc(meta.startTimeNs);
                pub.SetMeta(meta);
            }
            pub.Add(r);
        });
        acquire::Hooks hooks;
        hooks.sink = [&](const acquire::Block* b, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) rows.Add(b[k]);
        };
        acquire::Limits limits;
        limits.frames = settings_.rounds;
        acquire::Record(session, limits, hooks);
        result_.session = session.GetStats();
        rows.Finish(result_.session.rounds);
        session.Disconnect();
        result_.roundsOut = rows.RoundsOut();
        pub.Finish(rows.RoundsOut());
        result_.publish = pub.Stats();
    } catch (const std::exception& e) {
        result_.error = Tag("") + ": " + e.what();
        std::fprintf(stderr, "korvat_bench_scale: %s\n", result_.error.c_str());
        if (!readySaid) readyPromise_.set_value();
    }
}

}  // namespace korvat::bench
