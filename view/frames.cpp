#include "view/frames.h"

#include <nlohmann/json.hpp>

#include "view/encode.h"

namespace korvat::view {

Frames::~Frames() {
    for (auto& [key, e] : captures_) feed_.RemoveCapture(e.capture);
}

void Frames::Update() {
    end_ = feed_.End();
    for (auto& [key, e] : entries_) e.used = false;
    for (auto& [key, e] : captures_) e.used = false;
}

const CaptureFrame& Frames::Of(const CaptureKey& key) {
    CaptureEntry& e = captures_[key];
    if (!e.capture) e.capture = feed_.AddCapture(key);
    if (e.used) return e.frame;
    e.used = true;
    if (!feed_.Latest(*e.capture, e.frame.seq, &e.window)) return e.frame;
    const Captured& w = e.window;
    const double rate = feed_.SampleRate();
    const nlohmann::ordered_json trigger = {
        {"seq", w.seq},
        {"sample", w.sample},
        {"time_s", JsonNumber(static_cast<double>(w.sample) / rate)},
        {"pre_s", JsonNumber(static_cast<double>(w.preSamples) / rate)},
        {"channel", key.channel},
        {"edge", acquire::EdgeName(key.edge)},
        {"level", JsonNumber(key.level)},
        {"hysteresis", JsonNumber(key.hysteresis)}};
    const nlohmann::ordered_json head = {
        {"seq", w.seq},
        {"end_s", JsonNumber(static_cast<double>(w.first + w.samples) / rate)},
        {"samples", w.first + w.samples},
        {"window_s", JsonNumber(key.window)},
        {"width", key.width},
        {"channels", key.channels},
        {"trigger", trigger}};
    e.json = head.dump();
    auto text = std::make_shared<std::string>();
    text->reserve(e.json.size() + 40 + w.columns.size() * 16 / 3);
    *text += "event: frame\ndata: ";
    text->append(e.json, 0, e.json.size() - 1);
    *text += ",\"mm\":\"";
    AppendBase64(w.columns, text.get());
    *text += "\"}\n\n";
    e.frame.seq = w.seq;
    e.frame.sample = w.sample;
    e.frame.end = w.first + w.samples;
    e.frame.text = std::move(text);
    return e.frame;
}

void Frames::Arming(const CaptureKey& key, std::uint64_t* readyFrom, bool* armed) const {
    const auto it = captures_.find(key);
    *readyFrom = 0;
    *armed = false;
    if (it != captures_.end()) feed_.Arming(*it->second.capture, readyFrom, armed);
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
    for (auto it = captures_.begin(); it != captures_.end();) {
        if (it->second.used) {
            ++it;
            continue;
        }
        feed_.RemoveCapture(it->second.capture);
        it = captures_.erase(it);
    }
}

}  // namespace korvat::view
