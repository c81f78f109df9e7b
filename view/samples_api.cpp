#include "view/samples_api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "view/encode.h"
#include "view/measure.h"

namespace korvat::view {

namespace {

constexpr unsigned kMinPoints = 16;
constexpr unsigned kMaxPoints = Reducer::kMaxWidth;

ApiAnswer Bad(const std::string& why) {
    return {400, "text/plain", why + "\n"};
}

const std::string* Find(const Params& p, const char* name) {
    const auto it = p.find(name);
    return it == p.end() ? nullptr : &it->second;
}

// The whole text as a number of digits only.
bool Unsigned(const std::string& s, unsigned long long* v) {
    if (s.empty() || s.size() > 20) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool Number(const std::string& s, double* v) {
    if (s.empty() || s.size() > 32 || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(*v);
}

bool Offered(const std::vector<unsigned>& offered, unsigned long long c) {
    return std::find(offered.begin(), offered.end(), c) != offered.end();
}

// Empty text on success, else what is wrong.
std::string Window(const Params& p, double* window) {
    const std::string* w = Find(p, "window");
    if (!w || !Number(*w, window)) return "window is needed, as a number of seconds";
    if (!(*window >= Reducer::kShortestWindow - 1e-9 && *window <= Reducer::kLongestWindow + 1e-9))
        return "window must be 0.1 to 10 seconds";
    return {};
}

std::string Channel(const std::string& text, const std::vector<unsigned>& offered, unsigned* c) {
    unsigned long long v = 0;
    if (!Unsigned(text, &v)) return "channels are numbers";
    if (!Offered(offered, v)) return "channel " + text + " is not offered";
    *c = static_cast<unsigned>(v);
    return {};
}

nlohmann::ordered_json OrNull(double v, bool has) {
    return has ? JsonNumber(v) : nlohmann::ordered_json(nullptr);
}

std::string Text(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

ApiAnswer MeasureAnswer(const Feed& feed, const std::vector<unsigned>& offered,
                        const Params& params) {
    double window = 0;
    std::string bad = Window(params, &window);
    if (!bad.empty()) return Bad(bad);
    const std::string* list = Find(params, "channels");
    if (!list) return Bad("channels is needed, as a list of channel numbers");
    std::vector<unsigned> channels;
    std::size_t pos = 0;
    while (pos < list->size()) {
        std::size_t comma = list->find(',', pos);
        if (comma == std::string::npos) comma = list->size();
        unsigned c = 0;
        bad = Channel(list->substr(pos, comma - pos), offered, &c);
        if (!bad.empty()) return Bad(bad);
        if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
        pos = comma + 1;
    }
    const double rate = feed.SampleRate();
    SampleWindow w;
    nlohmann::ordered_json out = {{"window_s", JsonNumber(window)}, {"rate_hz", JsonNumber(rate)}};
    nlohmann::ordered_json& shown = out["channels"] = nlohmann::ordered_json::array();
    for (const unsigned c : channels) {
        feed.Samples(c, window, &w);
        const Measures m = Measure(w, rate);
        const bool any = m.samples > 0;
        shown.push_back({{"channel", c},
                         {"samples", m.samples},
                         {"seconds", JsonNumber(static_cast<double>(m.samples) / rate)},
                         {"runs", w.runs.size()},
                         {"end_s", JsonNumber(static_cast<double>(w.end) / rate)},
                         {"min", OrNull(m.min, any)},
                         {"max", OrNull(m.max, any)},
                         {"mean", OrNull(m.mean, any)},
                         {"rms", OrNull(m.rms, any)},
                         {"freq_hz", OrNull(m.frequencyHz, m.frequencyHz > 0)}});
    }
    return {200, "application/json", Text(out)};
}

ApiAnswer SpectrumAnswer(const Feed& feed, const std::vector<unsigned>& offered,
                         const Params& params) {
    double window = 0;
    std::string bad = Window(params, &window);
    if (!bad.empty()) return Bad(bad);
    const std::string* ch = Find(params, "channel");
    if (!ch) return Bad("channel is needed, as a channel number");
    unsigned channel = 0;
    bad = Channel(*ch, offered, &channel);
    if (!bad.empty()) return Bad(bad);
    unsigned long long width = 0;
    const std::string* wt = Find(params, "width");
    if (!wt || !Unsigned(*wt, &width) || width < kMinPoints || width > kMaxPoints)
        return Bad("width must be " + std::to_string(kMinPoints) + " to " +
                   std::to_string(kMaxPoints));
    double maxHz = 0;
    if (const std::string* m = Find(params, "max_hz"); m && (!Number(*m, &maxHz) || !(maxHz > 0)))
        return Bad("max_hz must be a positive number");

    const double rate = feed.SampleRate();
    SampleWindow w;
    feed.Samples(channel, window, &w);
    const Spectrum s = ComputeSpectrum(w, rate, maxHz, width);
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const float db : s.db) points.push_back(JsonNumber(std::round(db * 100.0) / 100.0));
    const nlohmann::ordered_json out = {
        {"channel", channel},
        {"rate_hz", JsonNumber(rate)},
        {"samples", s.samples},
        {"seconds", JsonNumber(static_cast<double>(s.samples) / rate)},
        {"fft_size", s.fftSize},
        {"bin_hz", JsonNumber(s.binHz)},
        {"max_hz", JsonNumber(s.maxHz)},
        {"point_hz", JsonNumber(s.pointHz)},
        {"window", "hann"},
        {"unit", "dB re 1 V rms"},
        {"peak_hz", JsonNumber(s.peakHz)},
        {"peak_db", JsonNumber(s.peakDb)},
        {"points", std::move(points)}};
    return {200, "application/json", Text(out)};
}

}  // namespace korvat::view
