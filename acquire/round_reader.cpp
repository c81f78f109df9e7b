#include "acquire/round_reader.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace korvat::acquire {

namespace {

constexpr std::size_t kBatch = 256;
// Rounds a late block may hold back later ones.
constexpr std::size_t kWindow = 8;
// Longest single wait for blocks, so that stalls are noticed.
constexpr int kSliceMs = 100;

std::vector<unsigned> AllChannels() {
    std::vector<unsigned> all;
    for (unsigned c = 1; c <= kChannels; ++c) all.push_back(c);
    return all;
}

}  // namespace

RoundReader::RoundReader(Session& session) : session_(session), batch_(kBatch) {}

RoundReader::~RoundReader() = default;

void RoundReader::Start(std::uint64_t rounds) {
    // Rounds handed out leave their buffers in spare_ for the next ones.
    while (!ready_.empty()) {
        spare_.push_back(std::move(ready_.front()));
        ready_.pop_front();
    }
    assembler_ = std::make_unique<Assembler>(
        AllChannels(), [this](const Rows& r) { OnRows(r); }, kWindow);
    limit_ = rounds;
    arrived_ = 0;
    finished_ = false;
    stalled_ = false;
    started_ = false;  // a refused start leaves nothing to read
    session_.Start(rounds);
    started_ = true;
}

void RoundReader::OnRows(const Rows& r) {
    if (limit_ != 0 && r.round >= limit_) return;
    Round out;
    if (!spare_.empty()) {
        out = std::move(spare_.back());
        spare_.pop_back();
    }
    out.volts.resize(std::size_t{kChannels} * kSamplesPerBlock);
    out.info = RoundInfo{};
    out.info.index = r.round;
    out.info.lostMask = r.missingMask;
    out.info.epoch = r.epoch;
    out.info.packetCount = r.pkgCnt;
    out.info.timerMark = r.timerMark;
    for (std::size_t c = 0; c < r.columns; ++c) {
        out.info.receiveTimeNs = std::max(out.info.receiveTimeNs, r.receiveTimeNs[c]);
        float* dst = out.volts.data() + c * kSamplesPerBlock;
        for (unsigned s = 0; s < kSamplesPerBlock; ++s) dst[s] = r.values[s * r.columns + c];
    }
    ready_.push_back(std::move(out));
}

void RoundReader::Finish() {
    if (finished_) return;
    // After a stall only what came; at the limit every round asked for.
    assembler_->Finish(stalled_ ? arrived_
                                : std::max(arrived_, session_.LimitReached() ? limit_ : 0));
    finished_ = true;
}

ReadStatus RoundReader::Read(float* volts, RoundInfo* info, int timeoutMs) {
    if (!started_) return ReadStatus::kNotStarted;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool waited = false;  // a time-out of 0 still looks once
    while (ready_.empty()) {
        if (finished_) return stalled_ ? ReadStatus::kStalled : ReadStatus::kEnd;
        int slice = kSliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 && waited) return ReadStatus::kTimeout;
            slice = static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
        }
        waited = true;
        Wait why = Wait::kTimeout;
        const std::size_t n = session_.Next(batch_.data(), batch_.size(), slice, &why);
        for (std::size_t k = 0; k < n; ++k) {
            arrived_ = std::max(arrived_, batch_[k].round + 1);
            assembler_->Add(batch_[k]);
        }
        if (why == Wait::kInterrupted) return ReadStatus::kInterrupted;
        if (why == Wait::kEnd) {
            Finish();
        } else if (n == 0 && session_.Stalled()) {
            stalled_ = true;
            session_.Stop();
            Finish();
        }
    }
    Round& front = ready_.front();
    std::copy(front.volts.begin(), front.volts.end(), volts);
    if (info != nullptr) *info = front.info;
    spare_.push_back(std::move(front));
    ready_.pop_front();
    return ReadStatus::kRound;
}

}  // namespace korvat::acquire
