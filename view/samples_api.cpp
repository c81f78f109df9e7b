#include "view/samples_api.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "view/encode.h"
#include "view/measure.h"
#include "view/request.h"

namespace korvat::view {

namespace {

ApiAnswer Bad(const std::string& why) {
    return {400, "text/plain", why + "\n"};
}

nlohmann::ordered_json OrNull(double v, bool has) {
    return has ? JsonNumber(v) : nlohmann::ordered_json(nullptr);
}

std::string Text(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

ApiAnswer MeasureAnswer(const Feed& feed, const std::vector<unsigned>& offered,
                        const Target& query) {
    double window = 0;
    std::string bad = ParseWindow(query, &window);
    if (!bad.empty()) return Bad(bad);
    const std::string* list = query.Param("channels");
    if (!list) return Bad("channels is needed, as a list of channel numbers");
    std::vector<unsigned> channels;
    bad = ParseChannelList(*list, offered, &channels);
    if (!bad.empty()) return Bad(bad);
    const double rate = feed.SampleRate();
    nlohmann::ordered_json out = {{"window_s", JsonNumber(window)}, {"rate_hz", JsonNumber(rate)}};
    nlohmann::ordered_json& shown = out["channels"] = nlohmann::ordered_json::array();
    for (const unsigned c : channels) {
        const Measures m = feed.Measure(c, window);
        const bool any = m.samples > 0;
        shown.push_back({{"channel", c},
                         {"samples", m.samples},
                         {"seconds", JsonNumber(static_cast<double>(m.samples) / rate)},
                         {"runs", m.runs},
                         {"end_s", JsonNumber(static_cast<double>(m.end) / rate)},
                         {"min", OrNull(m.min, any)},
                         {"max", OrNull(m.max, any)},
                         {"mean", OrNull(m.mean, any)},
                         {"rms", OrNull(m.rms, any)},
                         {"freq_hz", OrNull(m.frequencyHz, m.frequencyHz > 0)}});
    }
    return {200, "application/json", Text(out)};
}

ApiAnswer SpectrumAnswer(const Feed& feed, const std::vector<unsigned>& offered,
                         const Target& query) {
    double window = 0;
    std::string bad = ParseWindow(query, &window);
    if (!bad.empty()) return Bad(bad);
    const std::string* ch = query.Param("channel");
    if (!ch) return Bad("channel is needed, as a channel number");
    unsigned channel = 0;
    unsigned width = 0;
    bad = ParseChannel(*ch, offered, &channel);
    if (bad.empty()) bad = ParseWidth(query, &width);
    if (!bad.empty()) return Bad(bad);
    double maxHz = 0;
    if (const std::string* m = query.Param("max_hz");
        m && (!ParseDecimal(*m, &maxHz) || !(maxHz > 0)))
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
