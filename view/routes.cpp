#include "view/routes.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "view/assets.h"
#include "view/encode.h"
#include "view/samples_api.h"
#include "view/server.h"

namespace korvat::view {

namespace {

constexpr double kWindows[] = {0.1, 0.2, 0.5, 1, 2, 5, 10};

Reply Text(unsigned status, std::string text) {
    Reply r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
}

Reply Json(std::string text) {
    Reply r;
    r.type = "application/json";
    r.body = std::move(text);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Names and units beside "channels", in its order, where the source has
// them (checked plain text); the page shows them as text only.
void AddLabels(const Source& source, nlohmann::ordered_json& j) {
    if (source.labels.size() != source.channels.size()) return;
    nlohmann::ordered_json names = nlohmann::ordered_json::array(),
                           units = nlohmann::ordered_json::array();
    for (const acquire::ChannelLabel& l : source.labels) {
        names.push_back(l.name);
        if (l.Scaled())
            units.push_back({{"unit", l.unit},
                             {"scale", JsonNumber(l.scale)},
                             {"offset", JsonNumber(l.offset)}});
        else
            units.push_back(nullptr);
    }
    j["names"] = std::move(names);
    j["units"] = std::move(units);
}

}  // namespace

std::string ConfigJson(const ViewContext& c) {
    const Scale& sc = c.feed.GetScale();
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const double w : kWindows) windows.push_back(JsonNumber(w));
    nlohmann::ordered_json j = {{"board", c.source.board},
                                {"simulated", c.source.simulated},
                                {"rate_hz", JsonNumber(c.feed.SampleRate())},
                                {"range_code", c.source.rangeCode},
                                {"range_low", JsonNumber(c.source.rangeLow)},
                                {"range_high", JsonNumber(c.source.rangeHigh)},
                                {"scale", JsonNumber(sc.scale)},
                                {"offset", JsonNumber(sc.offset)},
                                {"channels", c.source.channels},
                                {"max_width", Reducer::kMaxWidth},
                                {"min_width", kMinWidth},
                                {"windows", windows},
                                {"updates_per_s", JsonNumber(c.options.updatesPerSecond)}};
    AddLabels(c.source, j);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string StatusJson(const ViewContext& c, const std::uint64_t* updatesDropped) {
    const Counts n = c.feed.GetCounts();
    const double up =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - c.started).count();
    nlohmann::ordered_json j = {{"board", c.source.board},
                                {"simulated", c.source.simulated},
                                {"rate_hz", JsonNumber(c.feed.SampleRate())},
                                {"range_code", c.source.rangeCode},
                                {"range_low", JsonNumber(c.source.rangeLow)},
                                {"range_high", JsonNumber(c.source.rangeHigh)},
                                {"channels", c.source.channels},
                                {"frames_received", n.framesReceived},
                                {"frames_lost", n.framesLost},
                                {"stalls", n.stalls},
                                {"view_dropped", n.viewDropped},
                                {"clients", c.clients()},
                                {"max_clients", c.options.maxClients},
                                {"uptime_s", JsonNumber(std::round(up * 1000) / 1000)}};
    if (updatesDropped) j["updates_dropped"] = *updatesDropped;
    AddLabels(c.source, j);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Routes::Routes(const ViewContext& context) : c_(context) {
    routes_["/api/status"] = [this](const Target&) { return Json(StatusJson(c_)); };
    routes_["/api/stream"] = [this](const Target& t) {
        StreamRequest s;
        const std::string bad = ParseStreamRequest(t, c_.source.channels, &s);
        if (!bad.empty()) return Text(400, bad);
        std::optional<TriggerRequest> trigger;
        const std::string wrong = ParseTriggerRequest(t, c_.source.channels, c_.source.rangeLow,
                                                      c_.source.rangeHigh, &trigger);
        if (!wrong.empty()) return Text(400, wrong);
        Reply r;
        r.trigger = trigger;
        r.type = "text/event-stream";
        r.headers.emplace_back("Cache-Control", "no-store");
        r.stream = std::move(s);
        return r;
    };
    // The samples themselves (view/samples_api.h).
    const auto samples = [this](auto answer) {
        return [this, answer](const Target& t) {
            const ApiAnswer a = samplesLimit_.Get(QueryKey(t), AnswerLimit::Clock::now(), [&] {
                return answer(c_.feed, c_.source.channels, t);
            });
            Reply r;
            r.status = static_cast<unsigned>(a.status);
            r.type = a.type;
            r.body = a.body;
            r.headers.emplace_back("Cache-Control", "no-store");
            if (a.status == 429) r.headers.emplace_back("Retry-After", "1");
            return r;
        };
    };
    routes_["/api/measure"] = samples(MeasureAnswer);
    routes_["/api/spectrum"] = samples(SpectrumAnswer);
}

Reply Routes::Get(const Target& target) const {
    const auto route = routes_.find(target.path);
    if (route != routes_.end()) return route->second(target);
    const Asset* a = FindAsset(target.path.c_str());
    if (!a) return Text(404, "not found");
    // The whole file, whatever Range asks.
    Reply r;
    r.type = a->type;
    r.body.assign(reinterpret_cast<const char*>(a->data), a->size);
    return r;
}

}  // namespace korvat::view
