#include "tool/trigger_options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>

#include "tool/args.h"
#include "tool/checks.h"

namespace korvat::tool {

namespace {

// A finite number of seconds, 0 <= value <= max.
CLI::Validator NonNegativeSeconds(const std::string& option, double max) {
    return CLI::Validator(
        [option, max](std::string& text) -> std::string {
            double v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) ||
                v < 0 || v > max)
                return option + " must be a number of seconds from 0 to " +
                       std::to_string(static_cast<long long>(max));
            return {};
        },
        "SECONDS");
}

}  // namespace

CLI::Option* AddTriggerOptions(CLI::App& app, TriggerArgs& a) {
    CLI::Option* trigger =
        app.add_option("--trigger", a.trigger,
                       "Start on an event: CH:EDGE:LEVEL (edge rising, falling or either; level "
                       "in volts), e.g. 3:rising:2.5; the file holds --pre before it and "
                       "--seconds (or --frames) from it")
            ->type_name("CH:EDGE:LEVEL");
    app.add_option("--hysteresis", a.hysteresis,
                   "Volts the signal must go beyond the level on the other side to arm the "
                   "trigger (default 0)")
        ->check(CLI::Range(0.0, 100.0))
        ->needs(trigger);
    app.add_option("--pre", a.pre, "Seconds kept before the trigger sample (default 0)")
        ->check(NonNegativeSeconds("--pre", kMaxPreSeconds))
        ->needs(trigger);
    app.add_option("--repeat", a.repeat,
                   "Capture this many events, each into its own numbered file (0: until Ctrl-C)")
        ->check(Count("--repeat", "events", kMaxFrames, 0))
        ->each([&a](const std::string&) { a.repeatGiven = true; })
        ->needs(trigger);
    app.add_option("--holdoff", a.holdoff,
                   "Seconds after each capture before the trigger arms again (default 0)")
        ->check(NonNegativeSeconds("--holdoff", kMaxSeconds))
        ->needs(trigger);
    app.add_option("--trigger-timeout", a.timeout,
                   "Give up when no trigger came this many seconds after arming (exit 4; "
                   "default: wait until Ctrl-C)")
        ->check(Seconds("--trigger-timeout", kMaxSeconds))
        ->needs(trigger);
    return trigger;
}

TriggerChoice ParseTrigger(const std::string& text) {
    const auto bad = [&text](const std::string& why) {
        return UsageError("--trigger " + text + ": " + why + " (CH:EDGE:LEVEL, e.g. 3:rising:2.5)");
    };
    const std::size_t a = text.find(':');
    const std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos)
        throw bad("three parts are needed");
    const std::string ch = text.substr(0, a), edge = text.substr(a + 1, b - a - 1);
    std::string level = text.substr(b + 1);
    TriggerChoice c;
    unsigned n = 0;
    const auto [chEnd, chErr] = std::from_chars(ch.data(), ch.data() + ch.size(), n);
    if (ch.empty() || chErr != std::errc() || chEnd != ch.data() + ch.size() || n < 1 || n > 32)
        throw bad("the channel must be 1-32");
    c.channel = n;
    if (!acquire::ParseEdge(edge, &c.edge)) throw bad("the edge must be rising, falling or either");
    if (!level.empty() && (level.back() == 'V' || level.back() == 'v')) level.pop_back();
    double v = 0;
    const auto [lEnd, lErr] = std::from_chars(level.data(), level.data() + level.size(), v);
    if (level.empty() || lErr != std::errc() || lEnd != level.data() + level.size() ||
        !std::isfinite(v))
        throw bad("the level must be a number of volts");
    c.level = v;
    return c;
}

std::uint64_t SamplesIn(double seconds, double rate) {
    return static_cast<std::uint64_t>(std::llround(seconds * rate));
}

acquire::TriggerSpec TriggerSpecFor(const TriggerArgs& a, const TriggerChoice& c, double rate,
                                    std::uint64_t postSamples, double lowV, double highV) {
    if (c.level < lowV || c.level > highV) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "--trigger level %g V is outside the range's %g to %g V: it would never "
                      "fire",
                      c.level, lowV, highV);
        throw UsageError(text);
    }
    if (a.hysteresis > highV - lowV)
        throw UsageError("--hysteresis " + std::to_string(a.hysteresis) +
                         " V is wider than the range: the trigger could never arm");
    acquire::TriggerSpec s;
    s.channel = c.channel;
    s.edge = c.edge;
    s.level = c.level;
    s.hysteresis = a.hysteresis;
    s.preSamples = SamplesIn(a.pre, rate);
    s.captureSamples = postSamples;
    s.holdoffSamples = SamplesIn(a.holdoff, rate);
    return s;
}

}  // namespace korvat::tool
