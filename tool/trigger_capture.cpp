#include "tool/trigger_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tool/args.h"

namespace korvat::tool {

namespace {
constexpr std::uint64_t kRound = acquire::kSamplesPerBlock;
// The history of rounds a pre-trigger window needs is held in memory.
constexpr double kMaxHistoryBytes = 1024.0 * 1024 * 1024;
}  // namespace

TriggerCapture::TriggerCapture(CaptureSetup setup, const files::RecordingInfo& base)
    : setup_(std::move(setup)), base_(base), detector_(setup_.spec) {
    const std::size_t w = setup_.written.size();
    // The window's first round is at most this many rounds before the
    // trigger sample's.
    const std::uint64_t back = (setup_.spec.preSamples + kRound - 1) / kRound;
    const double bytes = static_cast<double>(back + 2 + setup_.marginRounds) *
                         static_cast<double>(w) * (kRound * sizeof(float) + sizeof(std::int64_t));
    if (bytes > kMaxHistoryBytes) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "--pre %g s of %zu channels needs %.1f GiB of memory: at most %.0f GiB "
                      "(fewer channels or a shorter --pre)",
                      setup_.preSeconds, w, bytes / (1024.0 * 1024 * 1024),
                      kMaxHistoryBytes / (1024.0 * 1024 * 1024));
        throw UsageError(text);
    }
    // Checked before anything is recorded; the files are made at each event.
    OutputFile check(NameOf(1), setup_.files.force);
    history_.resize(static_cast<std::size_t>(back + 2 + setup_.marginRounds));
    for (Slot& s : history_) {
        s.values.assign(w * kRound, 0.f);
        s.times.assign(w, 0);
    }
    lostRound_.values.assign(w * kRound, std::numeric_limits<float>::quiet_NaN());
    lostRound_.times.assign(w, 0);
    lostRound_.rows.columns = w;
    lostRound_.rows.values = lostRound_.values.data();
    lostRound_.rows.receiveTimeNs = lostRound_.times.data();
    lostRound_.rows.missingBlocks = w;
    lostRound_.rows.missingMask = w >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << w) - 1;
}

TriggerCapture::~TriggerCapture() {
    writer_.reset();  // its handles closed before the temporary goes
    file_.reset();
}

std::string TriggerCapture::NameOf(std::size_t n) const {
    return setup_.numbered ? SegmentName(setup_.files.target, n) : setup_.files.target;
}

void TriggerCapture::Keep(const acquire::Rows& rows) {
    Slot& s = history_[rows.round % history_.size()];
    const std::size_t w = setup_.written.size();
    s.round = rows.round;
    s.rows = rows;
    s.rows.columns = w;
    s.rows.values = s.values.data();
    s.rows.receiveTimeNs = s.times.data();
    s.rows.missingMask = 0;
    for (std::size_t k = 0; k < w; ++k) {
        const std::size_t c = setup_.written[k];
        if ((rows.missingMask >> c) & 1u) s.rows.missingMask |= std::uint32_t{1} << k;
        s.times[k] = rows.receiveTimeNs ? rows.receiveTimeNs[c] : 0;
    }
    s.rows.missingBlocks = static_cast<std::size_t>(std::popcount(s.rows.missingMask));
    for (std::size_t r = 0; r < kRound; ++r) {
        const float* from = rows.values + r * rows.columns;
        float* to = s.values.data() + r * w;
        for (std::size_t k = 0; k < w; ++k) to[k] = from[setup_.written[k]];
    }
}

void TriggerCapture::Add(const acquire::Rows& rows, const RecordingOutput::EpochSource& epochs) {
    if (Done()) return;
    if (setup_.follower) {
        Keep(rows);
        latest_ = rows.round;
        anyRows_ = true;
        Pump(epochs);
        return;
    }
    if (first_) {
        first_ = false;
        // A run joined late (a stream): the window fills from its first round.
        const std::uint64_t from =
            std::max(rows.round * kRound + setup_.spec.preSamples, setup_.armFromSample);
        if (from > setup_.spec.preSamples) detector_.ArmFrom(from);
    }
    Keep(rows);
    while (writer_ && nextRound_ <= rows.round)
        if (WriteRound(nextRound_)) Complete(epochs);
    detector_.ScanRows(rows, setup_.triggerColumn, [&](std::uint64_t sample) {
        // Quiet through its capture, the detector fires no event while one
        // is written.
        if (Done() || writer_) return;
        Begin(sample);
        while (writer_ && nextRound_ <= rows.round)
            if (WriteRound(nextRound_)) Complete(epochs);
    });
    if (!writer_ && !Done() && setup_.timeoutSamples > 0 &&
        detector_.Next() >= detector_.ReadyFrom() + setup_.timeoutSamples)
        timedOut_ = true;
}

void TriggerCapture::Follow(std::uint64_t sample) {
    asked_.push_back(sample);
}

void TriggerCapture::Pump(const RecordingOutput::EpochSource& epochs) {
    for (;;) {
        if (writer_) {
            while (writer_ && nextRound_ <= latest_)
                if (WriteRound(nextRound_)) Complete(epochs);
            if (writer_) return;  // the rest of the window is still to come
            continue;
        }
        if (asked_.empty() || Done()) return;
        const std::uint64_t sample = asked_.front();
        asked_.pop_front();
        // Before the run's first sample, or so long ago that no round of it
        // is kept: nothing of it can be written as it was.
        const std::uint64_t end = sample + std::max<std::uint64_t>(setup_.spec.captureSamples, 1);
        const bool gone = anyRows_ && latest_ >= history_.size() &&
                          (end - 1) / kRound <= latest_ - history_.size();
        if (sample < setup_.spec.preSamples || gone) {
            ++skipped_;
            continue;
        }
        Begin(sample);
    }
}

void TriggerCapture::Begin(std::uint64_t sample) {
    const acquire::TriggerSpec& spec = setup_.spec;
    from_ = sample - spec.preSamples;  // the detector fires no earlier than preSamples
    to_ = sample + std::max<std::uint64_t>(spec.captureSamples, 1);
    nextRound_ = from_ / kRound;
    info_ = std::make_unique<files::RecordingInfo>(base_);
    files::RecordingInfo::Trigger& t = info_->trigger;
    t.on = true;
    t.channel = spec.channel;
    t.edge = acquire::EdgeName(spec.edge);
    t.levelV = spec.level;
    t.hysteresisV = spec.hysteresis;
    t.preSeconds = setup_.preSeconds;
    t.sample = sample;
    t.timeNs = base_.startTimeNs + static_cast<std::int64_t>(std::llround(
                                       static_cast<double>(sample) * 1e9 / base_.sampleRate));
    t.firstSampleOffset = static_cast<std::int64_t>(from_ % kRound);
    const std::string name = NameOf(events_.size() + 1);
    file_ = std::make_unique<OutputFile>(name, setup_.files.force);
    writer_ = setup_.files.format == files::Format::kHdf5
                  ? files::OpenHdf5(file_->Temporary(), name, *info_, setup_.files.compression,
                                    setup_.files.compressThreads)
                  : files::OpenCsv(file_->Temporary(), nullptr, name, *info_, setup_.files.csvMeta);
    events_.push_back({sample, t.timeNs, ""});
}

bool TriggerCapture::WriteRound(std::uint64_t round) {
    const Slot& kept = history_[round % history_.size()];
    acquire::Rows out = kept.round == round ? kept.rows : lostRound_.rows;
    out.round = round;
    const std::uint64_t lo = std::max(from_, round * kRound);
    const std::uint64_t hi = std::min(to_, (round + 1) * kRound);
    out.firstRow = static_cast<std::uint32_t>(lo - round * kRound);
    out.rowCount = static_cast<std::uint32_t>(hi - lo);
    writer_->Write(out);
    nextRound_ = round + 1;
    return hi == to_;
}

void TriggerCapture::Complete(const RecordingOutput::EpochSource& epochs) {
    const std::uint64_t first = from_ / kRound, last = (to_ - 1) / kRound;
    std::vector<acquire::Epoch> mine;
    for (const acquire::Epoch& e : epochs())
        if (e.firstRound >= first && e.firstRound <= last) mine.push_back(e);
    writer_->Close(mine);
    writer_.reset();
    file_->Commit();
    events_.back().file = file_->Target();
    file_.reset();
    info_.reset();
    ++written_;
}

void TriggerCapture::Finish() {
    if (!writer_) return;
    cutShort_ = true;
    writer_.reset();
    file_.reset();
    info_.reset();
}

}  // namespace korvat::tool
