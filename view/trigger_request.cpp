#include "view/trigger_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvat::view {

namespace {

// A plain decimal number with an optional sign: no exponent, no hex, no
// inf or nan (which strtod would take).
bool ParseVolts(const std::string& text, double* out) {
    if (text.empty() || text.size() > 24) return false;
    bool digit = false, point = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if ((ch == '-' || ch == '+') && i == 0) continue;
        if (ch == '.' && !point) {
            point = true;
        } else if (ch >= '0' && ch <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    if (!digit) return false;
    *out = std::strtod(text.c_str(), nullptr);
    return std::isfinite(*out);
}

}  // namespace

const char* TriggerModeName(TriggerMode mode) {
    switch (mode) {
        case TriggerMode::kAuto:
            return "auto";
        case TriggerMode::kNormal:
            return "normal";
        case TriggerMode::kSingle:
            return "single";
    }
    return "normal";
}

std::string ParseTriggerRequest(const Target& target, const std::vector<unsigned>& offered,
                                double lowV, double highV, std::optional<TriggerRequest>* out) {
    out->reset();
    const std::string* mode = target.Param("trigger");
    if (!mode || *mode == "off") return {};
    TriggerRequest r;
    if (*mode == "auto") {
        r.mode = TriggerMode::kAuto;
    } else if (*mode == "normal") {
        r.mode = TriggerMode::kNormal;
    } else if (*mode == "single") {
        r.mode = TriggerMode::kSingle;
    } else {
        return "trigger must be off, auto, normal or single";
    }
    const std::string* ch = target.Param("tch");
    if (!ch || !ParseCount(*ch, ~0u, &r.channel))
        return "tch: the trigger's channel number is needed";
    if (std::find(offered.begin(), offered.end(), r.channel) == offered.end())
        return "trigger channel " + *ch + " is not offered";
    if (const std::string* e = target.Param("edge"); e && !acquire::ParseEdge(*e, &r.edge))
        return "edge must be rising, falling or either";
    const auto volts = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return std::string(text);
    };
    if (const std::string* l = target.Param("level");
        l && (!ParseVolts(*l, &r.level) || r.level < lowV || r.level > highV))
        return "level must be volts within the range, " + volts(lowV) + " to " + volts(highV);
    if (const std::string* h = target.Param("hyst");
        h && (!ParseVolts(*h, &r.hysteresis) || r.hysteresis < 0 || r.hysteresis > highV - lowV))
        return "hyst must be volts, 0 to the range's width " + volts(highV - lowV);
    if (const std::string* p = target.Param("pre");
        p && (!ParseVolts(*p, &r.pre) || r.pre < 0 || r.pre > 1))
        return "pre must be a share of the window, 0 to 1";
    *out = r;
    return {};
}

}  // namespace korvat::view
