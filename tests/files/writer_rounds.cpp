#include "writer_rounds.h"

#include <limits>

namespace korvat::test {

WriterRounds::WriterRounds(std::size_t columns)
    : columns_(columns), values_(columns * acquire::kSamplesPerBlock), times_(columns) {}

float WriterRounds::Value(std::uint64_t round, unsigned s, std::size_t k) {
    return static_cast<float>(round * 10000 + s * 10 + k);
}

const acquire::Rows& WriterRounds::Make(std::uint64_t r) {
    rows_ = acquire::Rows{};
    rows_.round = r;
    rows_.columns = columns_;
    rows_.values = values_.data();
    rows_.receiveTimeNs = times_.data();
    for (std::size_t k = 0; k < columns_; ++k) {
        const bool missing = Missing(r, k, columns_);
        if (missing) {
            rows_.missingMask |= 1u << k;
            ++rows_.missingBlocks;
        }
        times_[k] = static_cast<std::int64_t>(r * 1000 + k + 1);
        for (unsigned s = 0; s < acquire::kSamplesPerBlock; ++s)
            values_[s * columns_ + k] =
                missing ? std::numeric_limits<float>::quiet_NaN() : Value(r, s, k);
    }
    rows_.pkgCnt = static_cast<std::uint32_t>(r);
    rows_.timerMark = static_cast<std::uint32_t>(r * 7);
    rows_.haveCount = rows_.fromChannel1 = true;
    return rows_;
}

}  // namespace korvat::test
