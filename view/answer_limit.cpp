#include "view/answer_limit.h"

#include <algorithm>

namespace korvat::view {

ApiAnswer AnswerLimit::Get(const std::string& query, Clock::time_point now,
                           const std::function<ApiAnswer()>& make) {
    std::lock_guard<std::mutex> g(lock_);
    for (const Kept& k : kept_)
        if (k.query == query && now - k.made < kReuse && now >= k.made) return k.answer;
    if (refilled_ == Clock::time_point{}) refilled_ = now;
    if (now > refilled_) {
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(kPerSecond, tokens_ + seconds * kPerSecond);
        refilled_ = now;
    }
    if (tokens_ < 1)
        return {429, "text/plain",
                "too many measurements and spectra asked of this view: ask again in a second\n"};
    tokens_ -= 1;
    ApiAnswer a = make();
    // Kept in place of its own older answer, else of an expired one or the
    // oldest.
    auto slot =
        std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.query == query; });
    if (slot == kept_.end() && kept_.size() < kKept) {
        kept_.push_back({query, now, a});
        return a;
    }
    if (slot == kept_.end())
        slot = std::min_element(kept_.begin(), kept_.end(),
                                [](const Kept& x, const Kept& y) { return x.made < y.made; });
    *slot = Kept{query, now, a};
    return a;
}

std::string QueryKey(const Target& target) {
    std::string key = target.path;
    for (const auto& [name, value] : target.params) {
        // Lengths first: no two queries share a key.
        key += '\n';
        key += std::to_string(name.size());
        key += ':';
        key += name;
        key += std::to_string(value.size());
        key += ':';
        key += value;
    }
    return key;
}

}  // namespace korvat::view
