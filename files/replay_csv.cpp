// Reading a CSV recording for replay.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

#include "files/csv_cells.h"
#include "files/replay_read.h"

namespace korvat::files {

using csv::ChannelOf;
using csv::Parse;
using csv::Shown;
using csv::Split;
using sim::Replay;
using sim::ReplayBuilder;
using sim::SampleIndexOf;

std::shared_ptr<const Replay> LoadCsvReplay(const std::string& path, int rangeCode,
                                            std::string* error) {
    std::size_t number = 0;
    auto fail = [&](const std::string& why) -> std::shared_ptr<const Replay> {
        if (error) *error = why;
        return nullptr;
    };
    auto bad = [&](const std::string& why) {
        return fail(path + " line " + std::to_string(number) + ": " + why);
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path + ": " + std::generic_category().message(errno));

    std::string line;
    std::vector<char> buf;
    std::vector<std::string_view> cells;
    int fileRange = -1;
    double rate = 0;
    bool tooLong = false;
    auto next = [&]() {
        for (;;) {
            const csv::LineRead r = csv::ReadLine(in, buf, line);
            if (r == csv::LineRead::kEnd) return false;
            ++number;
            if (r == csv::LineRead::kTooLong) {
                tooLong = true;
                return false;
            }
            if (line.empty()) continue;
            if (line[0] != '#') return true;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string_view key(line.data() + 1, colon - 1), value(line.data() + colon + 1);
            while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            int code = 0;
            if (key == "range_code" && Parse(value, code)) fileRange = code;
            if (key == "sample_rate_hz") Parse(value, rate);
        }
    };

    const auto tooLongLine = [&] { return bad("is longer than a recording's lines"); };
    if (!next()) return tooLong ? tooLongLine() : fail(path + " holds no recording");
    Split(line, cells);
    if (cells[0].substr(0, 4) != "time")
        return fail(path + " is not a korvat recording (its header does not start with time)");
    std::vector<unsigned> channels;
    for (std::size_t k = 1; k < cells.size(); ++k) {
        const unsigned c = ChannelOf(cells[k]);
        if (c == 0) return bad("header cell " + Shown(cells[k]) + " is not a channel");
        channels.push_back(c);
    }
    if (fileRange >= 0 && rangeCode >= 0 && fileRange != rangeCode)
        return fail(path + " was recorded in range " + std::to_string(fileRange) + ", not " +
                    std::to_string(rangeCode));
    const int range = fileRange >= 0 ? fileRange : rangeCode;
    if (range < 0) return fail(path + " does not say its range: give it (--range)");

    // Without a rate line, the first two rows tell it.
    const auto body = in.tellg();
    const std::size_t bodyLine = number;
    if (!(rate > 0)) {
        double t[2] = {};
        for (double& ti : t) {
            if (!next()) return tooLong ? tooLongLine() : fail(path + " holds less than a block");
            Split(line, cells);
            if (!Parse(cells[0], ti)) return bad("time " + Shown(cells[0]) + " is not a number");
        }
        rate = std::nearbyint(1.0 / (t[1] - t[0]));
        if (!std::isfinite(rate) || rate < 1) return bad("its times do not give a sample rate");
        in.clear();
        in.seekg(body);
        number = bodyLine;
    }

    ReplayBuilder b(channels, static_cast<unsigned>(range), rate);
    if (!b.Valid()) return fail(path + ": " + b.Error());
    std::vector<float> values(channels.size());
    while (next()) {
        Split(line, cells);
        if (cells.size() != channels.size() + 1)
            return bad(std::to_string(cells.size()) + " cells, the header has " +
                       std::to_string(channels.size() + 1));
        double t = 0;
        std::uint64_t index = 0;
        if (!Parse(cells[0], t) || !SampleIndexOf(t, rate, &index))
            return bad("time " + Shown(cells[0]) + " is not a sample's time at " +
                       std::to_string(rate) + " per second");
        for (std::size_t k = 0; k < channels.size(); ++k) {
            const std::string_view cell = cells[k + 1];
            float v = std::numeric_limits<float>::quiet_NaN();
            if (!cell.empty() && !Parse(cell, v))
                return bad("ch" + std::to_string(channels[k]) + " " + Shown(cell) +
                           " is not a number");
            values[k] = v;
        }
        if (!b.AddRow(index, values.data())) {
            const int c = b.BadColumn();
            if (c < 0) return bad(b.Error());
            return bad("ch" + std::to_string(channels[static_cast<std::size_t>(c)]) + " " +
                       Shown(cells[static_cast<std::size_t>(c) + 1]) + " " + b.Error());
        }
    }
    if (tooLong) return tooLongLine();
    auto replay = b.Finish();
    if (!replay) return bad(b.Error());
    return replay;
}

}  // namespace korvat::files
