#include "files/labels_read.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "files/csv_cells.h"
#include "files/error.h"
#include "files/recording_place.h"

namespace korvat::files {

namespace {

// The comma-separated items of a '#' line's value; one empty item for "".
std::vector<std::string> Items(std::string_view value) {
    std::vector<std::string> items;
    for (std::size_t from = 0;;) {
        const std::size_t comma = value.find(',', from);
        items.emplace_back(value.substr(from, comma - from));
        if (comma == std::string_view::npos) return items;
        from = comma + 1;
    }
}

constexpr unsigned kTriggerKeys = 0xff;  // all eight

// One '#' line of a triggered capture's facts into t, its bit into *seen;
// false for a value that is not of the key's kind, or a key given twice.
bool TriggerLine(std::string_view key, std::string_view value, TriggerFacts* t, unsigned* seen) {
    const std::string_view names[] = {
        "trigger_channel", "trigger_edge",   "trigger_level_v", "trigger_hysteresis_v",
        "pre_trigger_s",   "trigger_sample", "trigger_time_ns", "first_sample_offset"};
    int k = 0;
    while (k < 8 && names[k] != key) ++k;
    if (k == 8) return true;  // another key of that form: not ours to judge
    if (*seen & (1u << k)) return false;
    *seen |= 1u << k;
    switch (k) {
        case 0:
            return csv::Parse(value, t->channel);
        case 1:
            t->edge = value;
            return value == "rising" || value == "falling" || value == "either";
        case 2:
            return csv::Parse(value, t->levelV);
        case 3:
            return csv::Parse(value, t->hysteresisV);
        case 4:
            return csv::Parse(value, t->preSeconds);
        case 5:
            return csv::Parse(value, t->sample);
        case 6:
            return csv::Parse(value, t->timeNs);
        default:
            return csv::Parse(value, t->firstSampleOffset);
    }
}

}  // namespace

std::string RunIdProblem(std::string_view id) {
    if (id.empty() || id.size() > kMaxRunIdBytes)
        return "run_id must be 1 to " + std::to_string(kMaxRunIdBytes) + " bytes";
    for (char c : id)
        if (c <= ' ' || c > '~') return "run_id holds a character other than printable ASCII";
    return {};
}

bool BoardOf(std::string_view value, unsigned* k, unsigned* n) {
    const std::size_t of = value.find(" of ");
    return of != std::string_view::npos && csv::Parse(value.substr(0, of), *k) &&
           csv::Parse(value.substr(of + 4), *n) && *k >= 1 && *k <= *n && *n <= kMaxFileBoards;
}

std::string AddressProblem(std::string_view text) {
    if (text.empty() || text.size() > 300) return "board_address must be 1 to 300 bytes";
    for (char c : text)
        if (c < ' ' || c > '~') return "board_address holds a character other than printable ASCII";
    return {};
}

std::string TriggerProblem(const TriggerFacts& t) {
    // As the tool's options bound them: a level and band within any range
    // and more, the pre-trigger time at most 600 s.
    constexpr double kMaxVolts = 1000, kMaxPre = 600;
    if (t.channel < 1 || t.channel > 32) return "trigger_channel is not 1-32";
    if (t.edge != "rising" && t.edge != "falling" && t.edge != "either")
        return "trigger_edge is not rising, falling or either";
    if (!(std::abs(t.levelV) <= kMaxVolts)) return "trigger_level_v is out of bounds";
    if (!(t.hysteresisV >= 0 && t.hysteresisV <= kMaxVolts))
        return "trigger_hysteresis_v is out of bounds";
    if (!(t.preSeconds >= 0 && t.preSeconds <= kMaxPre)) return "pre_trigger_s is out of bounds";
    if (t.sample >= std::uint64_t{1} << 53) return "trigger_sample is out of bounds";
    if (t.firstSampleOffset < 0 || t.firstSampleOffset >= 500)
        return "first_sample_offset is not 0-499";
    return {};
}

RecordingLabels ReadLabels(const std::string& path, const std::string& group) {
    char magic[8] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error("cannot read " + path + ": " + std::generic_category().message(errno));
        in.read(magic, sizeof magic);
    }
    if (std::memcmp(magic, "\x89HDF\r\n\x1a\n", 8) == 0) return ReadHdf5Labels(path, group);
    RefuseCsvGroup(path, group);
    return ReadCsvLabels(path);
}

RecordingLabels ReadCsvLabels(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::generic_category().message(errno));
    std::size_t number = 0;
    auto bad = [&](const std::string& why) {
        return Error(path + " line " + std::to_string(number) + ": " + why);
    };
    std::vector<char> buf;
    std::string line;
    // Per key of the '#' lines: its items, and the line that gave them.
    const char* const keys[] = {"channel_names", "channel_units", "channel_scales",
                                "channel_offsets"};
    std::vector<std::string> lists[4];
    std::size_t lineOf[4] = {};
    unsigned triggerLines = 0;  // bit per key of TriggerLine's
    RecordingLabels out;
    for (;;) {
        const csv::LineRead r = csv::ReadLine(in, buf, line);
        ++number;
        if (r == csv::LineRead::kTooLong) throw bad("is longer than a recording's lines");
        if (r == csv::LineRead::kEnd) throw Error(path + " holds no recording");
        if (line.empty()) continue;
        if (line[0] != '#') break;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view key(line.data() + 1, colon - 1), value(line.data() + colon + 1);
        while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (key == "run_id") {
            if (const std::string p = RunIdProblem(value); !p.empty()) throw bad(p);
            out.runId = value;
        }
        if (key == "start_time_ns" && !csv::Parse(value, out.startTimeNs))
            throw bad("start_time_ns is not a whole number");
        unsigned k = 0, boards = 0;
        if (key == "board" && BoardOf(value, &k, &boards)) out.instrument = true;
        if (key == "board_address") {
            if (const std::string p = AddressProblem(value); !p.empty()) throw bad(p);
            out.boardAddress = value;
        }
        if (key == "time_origin_ns" && !csv::Parse(value, out.timeOriginNs))
            throw bad("time_origin_ns is not a whole number");
        if (key == "note") {
            out.notes.emplace_back(value);
            if (const std::string p = acquire::NotesProblem(out.notes); !p.empty()) throw bad(p);
        }
        if (key.substr(0, 8) == "trigger_" || key == "pre_trigger_s" ||
            key == "first_sample_offset") {
            if (!TriggerLine(key, value, &out.trigger, &triggerLines))
                throw bad(std::string(key) + " is not what it should hold");
        }
        for (int k = 0; k < 4; ++k)
            if (key == keys[k]) {
                lists[k] = Items(value);
                lineOf[k] = number;
            }
    }
    if (triggerLines != 0 && triggerLines != kTriggerKeys)
        throw Error(path +
                    ": a triggered capture's lines (trigger_channel ... "
                    "first_sample_offset) come together");
    if (triggerLines != 0) {
        out.trigger.on = true;
        if (const std::string p = TriggerProblem(out.trigger); !p.empty())
            throw Error(path + ": " + p);
    }
    std::vector<std::string_view> cells;
    csv::Split(line, cells);
    csv::Header header;
    if (cells[0].substr(0, 4) != "time")
        throw Error(path + " is not a korvat recording (its header does not start with time)");
    if (const std::string why = csv::ReadHeader(cells, &header); !why.empty()) throw bad(why);
    out.channels = header.channels;
    const std::size_t n = out.channels.size();
    const std::size_t headerLine = number;

    const bool described = lineOf[0] || lineOf[1] || lineOf[2] || lineOf[3];
    bool named = false;
    for (const std::string& name : header.names) named = named || !name.empty();
    if (!described && !named) return out;
    for (int k = 0; k < 4 && described; ++k) {
        number = lineOf[k];
        if (!lineOf[k]) throw Error(path + " has channel lines without " + keys[k]);
        if (lists[k].size() != n)
            throw bad(std::string(keys[k]) + " has " + std::to_string(lists[k].size()) +
                      " items for " + std::to_string(n) + " channels");
    }
    for (std::size_t c = 0; c < n; ++c) {
        acquire::ChannelLabel l;
        l.name = header.names[c];
        if (described) {
            number = lineOf[2];
            if (!csv::Parse(lists[2][c], l.scale))
                throw bad("scale of ch" + std::to_string(out.channels[c]) + " is not a number");
            number = lineOf[3];
            if (!csv::Parse(lists[3][c], l.offset))
                throw bad("offset of ch" + std::to_string(out.channels[c]) + " is not a number");
            l.unit = lists[1][c];
            number = lineOf[0];
            if (lists[0][c] != l.name)
                throw bad("the name of ch" + std::to_string(out.channels[c]) +
                          " differs from the header's");
            number = lineOf[1];
            if (!header.units[c].empty() && header.units[c] != l.unit)
                throw bad("the unit of ch" + std::to_string(out.channels[c]) +
                          " differs from the header's");
        }
        number = described ? lineOf[0] : headerLine;
        if (const std::string p = acquire::LabelProblem(l); !p.empty())
            throw bad("ch" + std::to_string(out.channels[c]) + " " + p);
        out.labels.push_back(std::move(l));
    }
    return out;
}

}  // namespace korvat::files
