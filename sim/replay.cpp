#include "sim/replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/board.h"

namespace korvat::sim {

namespace {
constexpr unsigned kBlock = board::kSamplesPerBlock;

// The host's conversion at divisor 1, code format 0, in its order.
float HostVolts(double code, const board::Range& r) {
    // Both narrowings to float matter: CodeOf compares the result with ==, so rounding at other
    // points could reject volts that a code really gives.
    const auto n = static_cast<float>(code / board::kFormat0FullScale);
    return static_cast<float>(n * r.scale + r.offset);
}
}  // namespace

// Estimates the code by inverting the conversion in double, then confirms it by running the
// forward conversion and demanding the identical float. *code is written only on success.
bool Replay::CodeOf(float v, unsigned rangeCode, std::int16_t* code) {
    if (rangeCode >= board::kRangeCodes || !std::isfinite(v)) return false;
    const board::Range r = board::kRanges[rangeCode];
    const double x = (static_cast<double>(v) - r.offset) / r.scale * board::kFormat0FullScale;
    // Keeps the cast to int below in range. The bound is loose on purpose, as the loop applies the
    // exact 16-bit limits.
    if (!(std::abs(x) < 40000)) return false;  // far outside the range
    const int guess = static_cast<int>(std::nearbyint(x));
    // Rounding in the recorded float can shift the estimate, so both neighbours are tried as well.
    for (int c = guess - 1; c <= guess + 1; ++c) {
        if (c < -32768 || c > 32767 || HostVolts(c, r) != v) continue;
        *code = static_cast<std::int16_t>(c);
        return true;
    }
    return false;
}

float Replay::VoltsOf(std::int16_t code, unsigned rangeCode) {
    return HostVolts(code, board::kRanges[rangeCode]);
}

const std::int64_t* Replay::Slots(std::uint64_t r) const {
    const auto it = std::lower_bound(stored_.begin(), stored_.end(), r);
    if (it == stored_.end() || *it != r) return nullptr;
    return slot_.data() + static_cast<std::size_t>(it - stored_.begin()) * channels_.size();
}

const std::int16_t* Replay::Block(std::uint64_t r, unsigned channel) const {
    if (r >= rounds_ || channel < 1 || channel > board::kChannels || column_[channel] < 0)
        return nullptr;
    const std::int64_t* slots = Slots(r);
    const std::int64_t at = slots ? slots[column_[channel]] : -1;
    return at < 0 ? nullptr : codes_.data() + at;
}

bool Replay::RoundLost(std::uint64_t r) const {
    const std::int64_t* slots = Slots(r);
    if (!slots) return true;
    for (std::size_t c = 0; c < channels_.size(); ++c)
        if (slots[c] >= 0) return false;
    return true;
}

ReplayBuilder::ReplayBuilder(std::vector<unsigned> channels, unsigned rangeCode, double sampleRate)
    : r_(std::make_shared<Replay>()) {
    // Column 0 is a real column, so the zeros that column_ starts with would make every channel
    // look recorded.
    std::fill(std::begin(r_->column_), std::end(r_->column_), std::int16_t{-1});
    if (channels.empty() || channels.size() > board::kChannels) {
        Fail("a replay needs 1 to 32 channels");
        return;
    }
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const unsigned c = channels[k];
        // An entry no longer -1 was set by an earlier pass of this loop, which is how a repeated
        // channel shows.
        if (c < 1 || c > board::kChannels || r_->column_[c] >= 0) {
            Fail("channel " + std::to_string(c) + " is not 1-32 or comes twice");
            return;
        }
        r_->column_[c] = static_cast<std::int16_t>(k);
    }
    if (rangeCode >= board::kRangeCodes) {
        Fail("range code " + std::to_string(rangeCode) + " is not 0-2");
        return;
    }
    // From one block a second up to the fastest rate a board might have.
    if (!(sampleRate >= 1 && sampleRate <= 1e7)) {
        // The negated condition brings NaN here too, since it fails both comparisons.
        Fail("a sample rate of " + std::to_string(sampleRate) + " per second cannot be played");
        return;
    }
    r_->channels_ = std::move(channels);
    r_->rangeCode_ = rangeCode;
    r_->sampleRate_ = sampleRate;
    block_.resize(r_->channels_.size() * kBlock);
    lost_.resize(r_->channels_.size());
}

// Keeps only the first reason and its column, so later failures cannot hide the cause. It always
// returns false so that callers can write return Fail(...).
bool ReplayBuilder::Fail(std::string why, int column) {
    if (error_.empty()) {
        error_ = std::move(why);
        badColumn_ = column;
    }
    return false;
}

bool ReplayBuilder::AddRow(std::uint64_t sampleIndex, const float* values) {
    if (!error_.empty()) return false;
    if (any_ && sampleIndex <= lastSample_) return Fail("rows out of order");
    const std::uint64_t round = sampleIndex / kBlock;
    const auto s = static_cast<unsigned>(sampleIndex % kBlock);
    if (!any_) {
        if (s != 0 && !window_) return Fail("the recording does not begin with a whole block");
        first_ = round_ = round;
        r_->firstRound_ = round;
        r_->windowStart_ = s;
        filled_ = roundFirst_ = s;  // a window's first round: the rows before it are not its
    } else if (round != round_) {
        if (!CloseRound(false)) return false;
        if (s != 0) return Fail("a block begins part-way");
        // Rounds between the two were lost whole: played in their time, but
        // not stored. A recording no longer than korvat makes them.
        const double seconds = static_cast<double>(round - first_ + 1) * kBlock / r_->sampleRate_;
        if (seconds > kMaxReplaySeconds) {
            char text[96];
            std::snprintf(text, sizeof text, "its time jumps to %.15g s, beyond the %.0f s",
                          static_cast<double>(sampleIndex) / r_->sampleRate_, kMaxReplaySeconds);
            return Fail(std::string(text) + " a recording can span");
        }
        round_ = round;
    }
    if (s != filled_) return Fail("a block lacks rows");
    any_ = true;
    lastSample_ = sampleIndex;
    const std::size_t cols = r_->channels_.size();
    for (std::size_t c = 0; c < cols; ++c) {
        const float v = values[c];
        const std::uint8_t kind = std::isnan(v) ? 2 : 1;
        if (s == roundFirst_) lost_[c] = kind;
        if (lost_[c] != kind) return Fail("a block is lost in part only", static_cast<int>(c));
        if (kind == 2) continue;
        std::int16_t code = 0;
        if (!Replay::CodeOf(v, r_->rangeCode_, &code))
            return Fail("is not a code's volts in range " + std::to_string(r_->rangeCode_),
                        static_cast<int>(c));
        block_[c * kBlock + s] = code;
    }
    ++filled_;
    return true;
}

bool ReplayBuilder::CloseRound(bool last) {
    if (filled_ != kBlock && !(window_ && last)) return Fail("a block lacks rows");
    // A window's ends: the codes beyond it are 0.
    for (std::size_t c = 0; c < r_->channels_.size(); ++c) {
        std::fill_n(block_.begin() + static_cast<std::ptrdiff_t>(c * kBlock), roundFirst_, 0);
        std::fill(block_.begin() + static_cast<std::ptrdiff_t>(c * kBlock + filled_),
                  block_.begin() + static_cast<std::ptrdiff_t>((c + 1) * kBlock), 0);
    }
    const std::size_t cols = r_->channels_.size();
    r_->stored_.push_back(round_ - first_);
    for (std::size_t c = 0; c < cols; ++c) {
        if (lost_[c] == 2) {
            r_->slot_.push_back(-1);
            continue;
        }
        r_->slot_.push_back(static_cast<std::int64_t>(r_->codes_.size()));
        r_->codes_.insert(r_->codes_.end(),
                          block_.begin() + static_cast<std::ptrdiff_t>(c * kBlock),
                          block_.begin() + static_cast<std::ptrdiff_t>((c + 1) * kBlock));
    }
    r_->rounds_ = round_ - first_ + 1;
    filled_ = roundFirst_ = 0;
    return true;
}

std::shared_ptr<const Replay> ReplayBuilder::Finish() {
    if (!error_.empty()) return nullptr;
    if (!any_) {
        Fail("the recording holds no samples");
        return nullptr;
    }
    r_->windowEnd_ = filled_;
    if (!CloseRound(true)) return nullptr;
    any_ = false;
    return r_;
}

bool SampleIndexOf(double t, double sampleRate, std::uint64_t* index) {
    const double x = t * sampleRate;
    if (!(x >= 0 && x < 9e15)) return false;
    const double n = std::nearbyint(x);
    if (std::abs(x - n) > 1e-6) return false;
    *index = static_cast<std::uint64_t>(n);
    return true;
}

bool SampleIndexFrom(std::uint64_t origin, double t, double sampleRate, std::uint64_t* index) {
    if (origin >= std::uint64_t{1} << 53) return false;
    std::uint64_t back = 0;
    if (t >= 0) {
        if (!SampleIndexOf(t, sampleRate, &back)) return false;
        *index = origin + back;
        return *index < (std::uint64_t{1} << 53);
    }
    if (!SampleIndexOf(-t, sampleRate, &back) || back > origin) return false;
    *index = origin - back;
    return true;
}

}  // namespace korvat::sim
