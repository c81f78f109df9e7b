#include "publish/backoff.h"

#include <algorithm>

namespace korvat::publish {

void Backoff::Refused(Clock::time_point now) {
    if (Waiting(now)) return;
    wait_ = wait_.count() == 0 ? first_ : std::min(ceiling_, wait_ * 2);
    until_ = now + wait_;
    ++refusals_;
}

}  // namespace korvat::publish
