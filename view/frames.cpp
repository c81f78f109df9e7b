#include "view/frames.h"

#include <nlohmann/json.hpp>

#include "view/encode.h"

namespace korvat::view {

void Frames::Update() {
    end_ = feed_.End();
    for (auto& [key, e] : entries_) e.used = false;
}

const Frame& Frames::Of(const FrameKey& key) {
    Entry& e = entries_[key];
    e.used = true;
    if (e.frame.end == end_) return e.frame;
    std::uint64_t end = 0;
    const double edge = feed_.Reduce(key.channels, key.window, key.width, &e.columns, &end);
    ++reductions_;
    const nlohmann::ordered_json head = {{"seq", ++e.seq},     {"end_s", JsonNumber(edge)},
                                         {"samples", end},     {"window_s", JsonNumber(key.window)},
                                         {"width", key.width}, {"channels", key.channels}};
    e.json = head.dump();
    // The columns go in as they are encoded, not through a copy in the JSON.
    auto text = std::make_shared<std::string>();
    text->reserve(e.json.size() + 40 + e.columns.size() * 16 / 3);
    *text += "event: frame\ndata: ";
    text->append(e.json, 0, e.json.size() - 1);
    *text += ",\"mm\":\"";
    AppendBase64(e.columns, text.get());
    *text += "\"}\n\n";
    e.frame.end = end;
    e.frame.text = std::move(text);
    return e.frame;
}

void Frames::Sweep() {
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.used ? std::next(it) : entries_.erase(it);
}

}  // namespace korvat::view
