#include "recording_arrays.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvat::py {

namespace pyb = pybind11;

namespace {
constexpr unsigned kSamples = acquire::kSamplesPerBlock;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

RecordingArrays::RecordingArrays(std::size_t cols, std::uint64_t rounds)
    : volts({static_cast<pyb::ssize_t>(cols), static_cast<pyb::ssize_t>(rounds * kSamples)}),
      times(static_cast<pyb::ssize_t>(rounds)),
      pkgCnts(static_cast<pyb::ssize_t>(rounds)),
      marks(static_cast<pyb::ssize_t>(rounds)),
      missing({static_cast<pyb::ssize_t>(rounds), static_cast<pyb::ssize_t>(cols)}),
      cols_(cols),
      samples_(rounds * kSamples),
      v_(volts.mutable_data()),
      t_(times.mutable_data()),
      pc_(pkgCnts.mutable_data()),
      tm_(marks.mutable_data()),
      miss_(missing.mutable_data()) {
    std::fill(v_, v_ + samples_ * cols, std::numeric_limits<float>::quiet_NaN());
    std::fill(t_, t_ + rounds, kNaN);
    std::fill(pc_, pc_ + rounds, 0u);
    std::fill(tm_, tm_ + rounds, 0u);
    std::fill(miss_, miss_ + rounds * cols, true);
}

void RecordingArrays::Put(const acquire::Rows& r, const RoundMeta& m) {
    t_[r.round] = m.hostTime;
    pc_[r.round] = m.pkgCnt;
    tm_[r.round] = m.timerMark;
    for (std::size_t c = 0; c < cols_; ++c) {
        miss_[r.round * cols_ + c] = std::isnan(r.values[c]);
        float* out = v_ + c * samples_ + r.round * kSamples;
        for (unsigned s = 0; s < kSamples; ++s) out[s] = r.values[s * cols_ + c];
    }
}

void RecordingArrays::Keep(std::uint64_t arrived) {
    const auto kept = static_cast<pyb::ssize_t>(arrived);
    pyb::array_t<float> shorter(
        {static_cast<pyb::ssize_t>(cols_), kept * static_cast<pyb::ssize_t>(kSamples)});
    for (std::size_t c = 0; c < cols_; ++c)
        std::memcpy(shorter.mutable_data() + c * arrived * kSamples, v_ + c * samples_,
                    arrived * kSamples * sizeof(float));
    volts = shorter;
    times = pyb::array_t<double>(kept, t_);
    pkgCnts = pyb::array_t<std::uint32_t>(kept, pc_);
    marks = pyb::array_t<std::uint32_t>(kept, tm_);
    missing = pyb::array_t<bool>({kept, static_cast<pyb::ssize_t>(cols_)}, miss_);
}

}  // namespace korvat::py
