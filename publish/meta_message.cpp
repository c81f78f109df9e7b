// Written and read with nlohmann::json, without exceptions on the reading
// side: a message from the stream is outside input.
#include "publish/meta_message.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "protocol/board.h"
#include "publish/round_message.h"

namespace korvat::publish {

namespace {

using Json = nlohmann::json;

bool OnlyOf(std::string_view s, std::string_view allowed, std::size_t max) {
    return !s.empty() && s.size() <= max && s.find_first_not_of(allowed) == std::string_view::npos;
}

// An integer field within [lo, hi]: 1e30, -5 and 1.5 are none.
bool Integer(const Json& o, const char* key, long long lo, long long hi, long long* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi)) return false;
        *out = static_cast<long long>(v);
    } else {
        *out = it->get<long long>();
    }
    return *out >= lo && *out <= hi;
}

bool Number(const Json& o, const char* key, double* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return false;
    *out = it->get<double>();
    return std::isfinite(*out);
}

bool Text(const Json& o, const char* key, std::string* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

// The labels as four arrays in channel order, and the notes as lines of one
// string; left out where there are none, as korvat before them sent.
void EncodeLabels(const Meta& m, Json& o) {
    if (!m.labels.empty()) {
        Json names = Json::array(), units = Json::array(), scales = Json::array(),
             offsets = Json::array();
        for (const acquire::ChannelLabel& l : m.labels) {
            names.push_back(l.name);
            units.push_back(l.unit);
            scales.push_back(l.scale);
            offsets.push_back(l.offset);
        }
        o["channel_names"] = std::move(names);
        o["channel_units"] = std::move(units);
        o["channel_scales"] = std::move(scales);
        o["channel_offsets"] = std::move(offsets);
    }
    if (!m.notes.empty()) {
        std::string notes;
        for (const std::string& n : m.notes) notes += (notes.empty() ? "" : "\n") + n;
        o["notes"] = notes;
    }
}

// "" or what is wrong with the labels and notes of o.
std::string DecodeLabels(const Json& o, Meta* out) {
    const char* const keys[] = {"channel_names", "channel_units", "channel_scales",
                                "channel_offsets"};
    const std::size_t n = out->channels.size();
    int present = 0;
    for (const char* k : keys) {
        const auto it = o.find(k);
        if (it == o.end()) continue;
        ++present;
        if (!it->is_array() || it->size() != n)
            return std::string("bad ") + k + " (one per channel)";
    }
    if (present != 0 && present != 4)
        return "channel_names, channel_units, channel_scales and channel_offsets come together";
    if (present == 4) {
        for (std::size_t k = 0; k < n; ++k) {
            const Json &name = o["channel_names"][k], &unit = o["channel_units"][k],
                       &scale = o["channel_scales"][k], &offset = o["channel_offsets"][k];
            if (!name.is_string() || !unit.is_string() || !scale.is_number() || !offset.is_number())
                return "bad label of ch" + std::to_string(out->channels[k]);
            acquire::ChannelLabel l{name.get<std::string>(), unit.get<std::string>(),
                                    scale.get<double>(), offset.get<double>()};
            const std::string p = acquire::LabelProblem(l);
            if (!p.empty()) return "bad label of ch" + std::to_string(out->channels[k]) + ": " + p;
            out->labels.push_back(std::move(l));
        }
    }
    const auto notes = o.find("notes");
    if (notes != o.end()) {
        if (!notes->is_string()) return "bad notes";
        const auto& text = notes->get_ref<const std::string&>();
        if (text.size() > acquire::kMaxNotesBytes + acquire::kMaxNotes) return "bad notes";
        for (std::size_t from = 0;;) {
            const std::size_t end = text.find('\n', from);
            out->notes.push_back(text.substr(from, end - from));
            if (end == std::string::npos || out->notes.size() > acquire::kMaxNotes) break;
            from = end + 1;
        }
        const std::string p = acquire::NotesProblem(out->notes);
        if (!p.empty()) return "bad notes: " + p;
    }
    return "";
}

}  // namespace

bool PlainText(std::string_view t, std::size_t max) {
    if (t.empty() || t.size() > max) return false;
    for (std::size_t i = 0; i < t.size();) {
        const long cp = acquire::NextCodePoint(t, &i);
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
    }
    return true;
}

std::string EncodeMeta(const Meta& m, std::string* why) {
    Json o = Json::object();
    o["type"] = "korvat.meta";
    o["version"] = kMetaVersion;
    o["korvat"] = m.korvat;
    o["board"] = m.board;
    o["simulated"] = m.simulated;
    o["run_id"] = m.runId;
    o["start_time"] = m.startTime;
    // A string: ns since 1970 need more digits than a JSON reader's double keeps.
    o["start_time_ns"] = std::to_string(m.startTimeNs);
    o["sample_rate_hz"] = m.sampleRate;
    o["rate_code"] = m.rateCode;
    o["range_code"] = m.rangeCode;
    o["range_low_v"] = m.rangeLow;
    o["range_high_v"] = m.rangeHigh;
    o["channels"] = m.channels;
    EncodeLabels(m, o);
    // Invalid UTF-8 in a name is replaced, not thrown; the check below refuses it.
    std::string text = o.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The measurement file where it fits: without it, what remains is still whole.
    if (!m.configuration.empty() && m.configuration.size() <= kMaxConfigurationBytes) {
        o["configuration"] = m.configuration;
        std::string with = o.dump(-1, ' ', false, Json::error_handler_t::replace);
        Meta back;
        if (with.size() <= kMaxMetaBytes && DecodeMeta(with, &back, nullptr))
            text = std::move(with);
    }
    Meta back;
    if (!DecodeMeta(text, &back, why)) return "";
    return text;
}

bool DecodeMeta(std::string_view text, Meta* m, std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = "metadata message: " + what;
        return false;
    };
    if (text.size() > kMaxMetaBytes)
        return fail("longer than " + std::to_string(kMaxMetaBytes) + " bytes");
    const Json o = Json::parse(text, nullptr, false);
    if (o.is_discarded() || !o.is_object()) return fail("not a JSON object");
    std::string type;
    if (!Text(o, "type", &type) || type != "korvat.meta")
        return fail("not a korvat metadata message");
    long long v = 0;
    if (!Integer(o, "version", 0, 1 << 30, &v)) return fail("no version");
    if (v != kMetaVersion)
        return fail("version " + std::to_string(v) +
                    ", which this korvat does not read (it reads " + std::to_string(kMetaVersion) +
                    ")");
    Meta out;
    out.version = kMetaVersion;
    if (!Text(o, "korvat", &out.korvat) ||
        !OnlyOf(out.korvat, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-~_",
                kMaxVersionText))
        return fail("bad korvat version");
    if (!Text(o, "board", &out.board) || !PlainText(out.board, kMaxBoardName))
        return fail("bad board name (1 to " + std::to_string(kMaxBoardName) +
                    " bytes of UTF-8 without control characters)");
    const auto sim = o.find("simulated");
    if (sim == o.end() || !sim->is_boolean()) return fail("bad simulated");
    out.simulated = sim->get<bool>();
    RunId id{};
    if (!Text(o, "run_id", &out.runId) || out.runId.size() != 2 * kRunIdBytes ||
        !ParseRunId(out.runId, &id) || out.runId != RunIdHex(id))
        return fail("bad run_id (32 lowercase hex digits)");
    if (!Text(o, "start_time", &out.startTime) ||
        !OnlyOf(out.startTime, "0123456789-:.TZ", kMaxTimeText))
        return fail("bad start_time");
    std::string ns;
    if (!Text(o, "start_time_ns", &ns) || !OnlyOf(ns, "0123456789", 19))
        return fail("bad start_time_ns");
    const auto r = std::from_chars(ns.data(), ns.data() + ns.size(), out.startTimeNs);
    if (r.ec != std::errc() || r.ptr != ns.data() + ns.size()) return fail("bad start_time_ns");
    if (!Number(o, "sample_rate_hz", &out.sampleRate) || out.sampleRate < kMinRateHz ||
        out.sampleRate > kMaxRateHz)
        return fail("bad sample_rate_hz");
    long long code = 0;
    if (!Integer(o, "rate_code", 0, board::kRateCodes - 1, &code)) return fail("bad rate_code");
    out.rateCode = static_cast<unsigned>(code);
    if (!Integer(o, "range_code", 0, board::kRangeCodes - 1, &code)) return fail("bad range_code");
    out.rangeCode = static_cast<unsigned>(code);
    // The volts follow from the code; anything else would mislabel the data.
    const board::Range range = board::RangeOf(out.rangeCode);
    if (!Number(o, "range_low_v", &out.rangeLow) || !Number(o, "range_high_v", &out.rangeHigh) ||
        out.rangeLow != range.Low() || out.rangeHigh != range.High())
        return fail("range volts do not match range_code");
    const auto ch = o.find("channels");
    if (ch == o.end() || !ch->is_array() || ch->empty() || ch->size() > board::kChannels)
        return fail("bad channel list");
    std::uint32_t seen = 0;
    for (const Json& c : *ch) {
        if (!c.is_number_unsigned()) return fail("bad channel list");
        const auto n = c.get<std::uint64_t>();
        if (n < 1 || n > board::kChannels || (seen & (1u << (n - 1))))
            return fail("bad channel list");
        seen |= 1u << (n - 1);
        out.channels.push_back(static_cast<unsigned>(n));
    }
    if (const std::string bad = DecodeLabels(o, &out); !bad.empty()) return fail(bad);
    if (const auto cf = o.find("configuration"); cf != o.end()) {
        if (!cf->is_string()) return fail("bad configuration");
        out.configuration = cf->get<std::string>();
        // Line breaks are its only control characters.
        std::string lines = out.configuration;
        std::replace(lines.begin(), lines.end(), '\n', ' ');
        if (out.configuration.size() > kMaxConfigurationBytes || !PlainText(lines, lines.size()))
            return fail("bad configuration (at most " + std::to_string(kMaxConfigurationBytes) +
                        " bytes of UTF-8 whose only control characters are line breaks)");
    }
    *m = std::move(out);
    return true;
}

}  // namespace korvat::publish
