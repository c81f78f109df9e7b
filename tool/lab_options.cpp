#include "tool/lab_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "protocol/board.h"
#include "tool/args.h"

namespace korvat::tool {

namespace {

// "N=REST" of option: the channel and REST.
std::pair<unsigned, std::string> ChannelAndValue(const char* option, const std::string& text,
                                                 const char* form) {
    const std::size_t eq = text.find('=');
    const std::string head = text.substr(0, eq);
    unsigned n = 0;
    const auto r = std::from_chars(head.data(), head.data() + head.size(), n);
    if (eq == std::string::npos || r.ec != std::errc() || r.ptr != head.data() + head.size())
        throw UsageError(std::string(option) + " '" + text + "' is not " + form);
    if (n < 1 || n > board::kChannels)
        throw UsageError(std::string(option) + " " + text + ": channel " + head + " is not 1-" +
                         std::to_string(board::kChannels));
    return {n, text.substr(eq + 1)};
}

bool Number(const std::string& cell, double* v) {
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), *v);
    return !cell.empty() && r.ec == std::errc() && r.ptr == cell.data() + cell.size();
}

std::string ChannelList(const std::vector<unsigned>& channels) {
    std::string s;
    for (unsigned c : channels) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

}  // namespace

void AddLabOptions(CLI::App& app, LabArgs& a) {
    app.add_option("--name", a.names,
                   "A channel's name, N=TEXT (e.g. 2=inlet pressure; repeatable; at most " +
                       std::to_string(acquire::kMaxNameBytes) + " bytes)")
        ->type_name("N=TEXT");
    app.add_option("--unit", a.units,
                   "A channel's physical unit: N=UNIT:SCALE[:OFFSET], value = volts x SCALE + "
                   "OFFSET (e.g. 2=bar:2.5:0.1; repeatable)")
        ->type_name("N=UNIT:SCALE[:OFFSET]");
    app.add_option("--note", a.notes,
                   "Free text kept with the recording (repeatable; at most " +
                       std::to_string(acquire::kMaxNotes) + " notes of " +
                       std::to_string(acquire::kMaxNoteBytes) + " bytes)")
        ->type_name("TEXT");
}

LabOptions ParseLab(const LabArgs& a) {
    LabOptions o;
    for (const std::string& text : a.names) {
        auto [n, name] = ChannelAndValue("--name", text, "N=TEXT");
        if (!o.names.emplace(n, name).second)
            throw UsageError("--name: channel " + std::to_string(n) + " is named twice");
    }
    for (const std::string& text : a.units) {
        auto [n, value] = ChannelAndValue("--unit", text, "N=UNIT:SCALE[:OFFSET]");
        std::vector<std::string> parts;
        for (std::size_t from = 0;;) {
            const std::size_t colon = value.find(':', from);
            parts.push_back(value.substr(from, colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        if (parts.size() < 2 || parts.size() > 3)
            throw UsageError("--unit '" + text + "' is not N=UNIT:SCALE[:OFFSET]");
        UnitOption u;
        u.unit = parts[0];
        if (!Number(parts[1], &u.scale))
            throw UsageError("--unit " + text + ": the scale '" + parts[1] + "' is not a number");
        if (parts.size() == 3 && !Number(parts[2], &u.offset))
            throw UsageError("--unit " + text + ": the offset '" + parts[2] + "' is not a number");
        if (!o.units.emplace(n, u).second)
            throw UsageError("--unit: channel " + std::to_string(n) + " has two units");
    }
    o.notes = a.notes;
    return o;
}

std::vector<acquire::ChannelLabel> LabelsFor(const LabOptions& o,
                                             const std::vector<unsigned>& channels) {
    auto recorded = [&](const char* option, unsigned n) {
        if (std::find(channels.begin(), channels.end(), n) == channels.end())
            throw UsageError(std::string(option) + ": channel " + std::to_string(n) +
                             " is not recorded (--channels " + ChannelList(channels) + ")");
    };
    for (const auto& [n, name] : o.names) {
        recorded("--name", n);
        const std::string p = acquire::NameProblem(name);
        if (!p.empty()) throw UsageError("--name " + std::to_string(n) + ": the name " + p);
    }
    for (const auto& [n, u] : o.units) {
        recorded("--unit", n);
        std::string p = acquire::UnitProblem(u.unit);
        if (!p.empty()) throw UsageError("--unit " + std::to_string(n) + ": the unit " + p);
        if (!(p = acquire::ScaleProblem(u.scale)).empty())
            throw UsageError("--unit " + std::to_string(n) + ": the scale " + p);
        if (!(p = acquire::OffsetProblem(u.offset)).empty())
            throw UsageError("--unit " + std::to_string(n) + ": the offset " + p);
    }
    std::vector<acquire::ChannelLabel> labels;
    if (o.names.empty() && o.units.empty()) return labels;
    for (unsigned c : channels) {
        acquire::ChannelLabel l;
        if (const auto it = o.names.find(c); it != o.names.end()) l.name = it->second;
        if (const auto it = o.units.find(c); it != o.units.end()) {
            l.unit = it->second.unit;
            l.scale = it->second.scale;
            l.offset = it->second.offset;
        }
        labels.push_back(l);
    }
    return labels;
}

void CheckNotes(const std::vector<std::string>& notes) {
    const std::string p = acquire::NotesProblem(notes);
    if (!p.empty()) throw UsageError("--note: " + p);
}

}  // namespace korvat::tool
