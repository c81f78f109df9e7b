/*
 * Turns the blocks of an acquisition session into rounds of volts that the caller reads one at a
 * time. ReadRound pulls blocks in batches into the assembler, whose callback OnRows queues
 * finished rounds in ready_; the front one is copied out and its buffer kept in spare_. Start has
 * to succeed before the first read, and resets what the previous run left. The queues and counters
 * have no lock of their own, so callers hold Lock() around these calls.
 */
#include "capi/daq_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "capi/errors.h"

namespace korvat::capi {

namespace {

constexpr unsigned kChannels = acquire::kChannels;
constexpr unsigned kSamples = acquire::kSamplesPerBlock;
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

// simulator is null for a real board. If Connect throws, the destructor does not run and the
// members already built are freed on their own.
DaqSession::DaqSession(acquire::Options options, std::unique_ptr<sim::Simulator> simulator)
    : sim_(std::move(simulator)), session_(std::move(options)), batch_(kBatch) {
    session_.Connect();
}

DaqSession::~DaqSession() {
    // An exception leaving a destructor would end the program.
    try {
        session_.Stop();
    } catch (...) {
        // Closing regardless: nothing is left to tell.
    }
    session_.Disconnect();
    if (sim_) sim_->Stop();
}

void DaqSession::Start(std::uint64_t rounds) {
    // Rounds handed out leave their buffers in spare_ for the next ones.
    while (!ready_.empty()) {
        spare_.push_back(std::move(ready_.front()));
        ready_.pop_front();
    }
    assembler_ = std::make_unique<acquire::Assembler>(
        AllChannels(), [this](const acquire::Rows& r) { OnRows(r); }, kWindow);
    limit_ = rounds;
    arrived_ = 0;
    finished_ = false;
    stalled_ = false;
    started_ = false;  // a refused start leaves nothing to read
    session_.Start(rounds);
    started_ = true;
}

void DaqSession::Stop() {
    session_.Stop();
}

void DaqSession::OnRows(const acquire::Rows& r) {
    // Rounds count from 0, so a limit of 5 keeps rounds 0 to 4.
    if (limit_ != 0 && r.round >= limit_) return;
    Round out;
    if (!spare_.empty()) {
        out = std::move(spare_.back());
        spare_.pop_back();
    }
    out.volts.resize(kChannels * kSamples);
    out.info = korvat_round_info{};
    out.info.index = r.round;
    out.info.lost_mask = r.missingMask;
    out.info.epoch = r.epoch;
    out.info.packet_count = r.pkgCnt;
    out.info.timer_mark = r.timerMark;
    for (std::size_t c = 0; c < r.columns; ++c) {
        out.info.receive_time_ns = std::max(out.info.receive_time_ns, r.receiveTimeNs[c]);
        float* dst = out.volts.data() + c * kSamples;
        // values runs sample by sample, volts channel by channel: with 32 columns, sample 2 of
        // column 3 moves from index 67 to 3 * kSamples + 2.
        for (unsigned s = 0; s < kSamples; ++s) dst[s] = r.values[s * r.columns + c];
    }
    ready_.push_back(std::move(out));
}

// With a limit of 100 and 97 rounds arrived, reaching the limit finishes at 100, a stall at 97.
// This can put more rounds in ready_, so ReadRound looks there again before it reports the end.
void DaqSession::Finish() {
    if (finished_) return;
    // After a stall only what came; at the limit every round asked for.
    assembler_->Finish(stalled_ ? arrived_
                                : std::max(arrived_, session_.LimitReached() ? limit_ : 0));
    finished_ = true;
}

// volts needs room for kChannels * kSamples floats; info may be null. A negative timeoutMs waits
// without limit.
korvat_status DaqSession::ReadRound(float* volts, korvat_round_info* info, int timeoutMs) {
    if (!started_) return Fail(KORVAT_ERROR_STATE, "korvat_read_round before korvat_start");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool waited = false;  // a time-out of 0 still looks once
    while (ready_.empty()) {
        if (finished_) {
            if (stalled_)
                return Fail(KORVAT_ERROR_STALLED, "the board stopped sending after " +
                                                      std::to_string(arrived_) + " rounds");
            return Fail(KORVAT_ERROR_END,
                        "no more rounds: the rounds asked for were read, or "
                        "sampling stopped");
        }
        int slice = kSliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 && waited)
                return Fail(KORVAT_ERROR_TIMEOUT,
                            "no round within " + std::to_string(timeoutMs) + " ms");
            // If nothing arrives, a time-out of 250 ms is spent in waits of about 100, 100 and 50
            // ms.
            slice = static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
        }
        waited = true;
        acquire::Wait why = acquire::Wait::kTimeout;
        const std::size_t n = session_.Next(batch_.data(), batch_.size(), slice, &why);
        for (std::size_t k = 0; k < n; ++k) {
            arrived_ = std::max(arrived_, batch_[k].round + 1);
            assembler_->Add(batch_[k]);
        }
        if (why == acquire::Wait::kInterrupted)
            return Fail(KORVAT_ERROR_STATE, "the session was closed while reading");
        if (why == acquire::Wait::kEnd) {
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
    return KORVAT_OK;
}

}  // namespace korvat::capi
