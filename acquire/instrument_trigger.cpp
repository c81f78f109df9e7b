#include "acquire/instrument_trigger.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "acquire/assembler.h"

namespace korvat::acquire {

std::uint64_t SampleAt(const std::function<void(std::uint64_t round, double* out)>& times,
                       std::uint64_t latest, double seconds) {
    std::array<double, kSamplesPerBlock> t{};
    // The last round whose first sample is at or before the instant.
    std::uint64_t lo = 0, hi = latest;
    times(0, t.data());
    if (!(seconds > t[0])) return 0;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        times(mid, t.data());
        if (t[0] <= seconds)
            lo = mid;
        else
            hi = mid - 1;
    }
    times(lo, t.data());
    const std::uint64_t first = lo * kSamplesPerBlock;
    const double last = t[kSamplesPerBlock - 1];
    if (seconds > last) {
        const double step = (last - t[0]) / (kSamplesPerBlock - 1);
        if (!(step > 0)) return first + kSamplesPerBlock - 1;
        // Past the round: the next round's first sample lies one step on.
        const long long ahead = std::llround((seconds - last) / step);
        return first + kSamplesPerBlock - 1 + static_cast<std::uint64_t>(std::max(0LL, ahead));
    }
    const auto at = std::lower_bound(t.begin(), t.end(), seconds);
    std::size_t i = static_cast<std::size_t>(at - t.begin());
    if (i > 0 && (i == t.size() || seconds - t[i - 1] <= t[i] - seconds)) --i;
    return first + i;
}

InstrumentTrigger::InstrumentTrigger(std::size_t boards, std::size_t triggerBoard)
    : trigger_(triggerBoard), waiting_(boards) {}

void InstrumentTrigger::Post(double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t k = 0; k < waiting_.size(); ++k)
        if (k != trigger_) waiting_[k].push_back(seconds);
}

std::vector<double> InstrumentTrigger::Take(std::size_t k) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<double> out;
    out.swap(waiting_[k]);
    return out;
}

bool InstrumentTrigger::Drained(std::size_t k) {
    if (!closed_.load()) return false;
    std::lock_guard<std::mutex> g(lock_);
    return waiting_[k].empty();
}

}  // namespace korvat::acquire
