#include "files/columns_read.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "files/csv_cells.h"
#include "files/error.h"
#include "files/labels_read.h"

namespace korvat::files {

bool IsHdf5(const std::string& path) {
    char magic[8] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::generic_category().message(errno));
    in.read(magic, sizeof magic);
    return std::memcmp(magic, "\x89HDF\r\n\x1a\n", 8) == 0;
}

namespace {

// The time column of a CSV that is one board of an instrument ("# board: K
// of N"): the common timeline; empty for any other CSV.
std::vector<double> ReadCsvCommonTime(const std::string& path, std::uint64_t rows) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::generic_category().message(errno));
    std::vector<char> buf;
    std::string line;
    std::vector<std::string_view> cells;
    std::vector<double> t;
    bool instrument = false, header = false;
    for (std::size_t number = 1;; ++number) {
        const csv::LineRead r = csv::ReadLine(in, buf, line);
        if (r == csv::LineRead::kEnd) break;
        if (r == csv::LineRead::kTooLong)
            throw Error(path + " line " + std::to_string(number) +
                        " is longer than a recording's lines");
        if (line.empty()) continue;
        if (line[0] == '#') {
            unsigned k = 0, n = 0;
            if (line.compare(0, 9, "# board: ") == 0 &&
                BoardOf(std::string_view(line).substr(9), &k, &n))
                instrument = true;
            continue;
        }
        if (!instrument) return {};
        if (!header) {
            header = true;
            continue;
        }
        csv::Split(line, cells);
        double v = 0;
        if (t.size() >= rows || !csv::Parse(cells[0], v) || (!t.empty() && !(v > t.back())))
            throw Error(path + " line " + std::to_string(number) + ": time " +
                        csv::Shown(cells[0]) + " is not a time after the one before");
        t.push_back(v);
    }
    if (instrument && t.size() != rows)
        throw Error(path + ": " + std::to_string(t.size()) + " times for " + std::to_string(rows) +
                    " rows");
    return t;
}

}  // namespace

RecordingRounds ReadRounds(const std::string& path, const std::string& group,
                           const RoundSpan& span) {
    if (IsHdf5(path)) return ReadHdf5Rounds(path, group, span);
    return {};
}

std::vector<double> ReadCommonTime(const std::string& path, const std::string& group,
                                   std::uint64_t rows) {
    if (!IsHdf5(path)) return ReadCsvCommonTime(path, rows);
    if (group.empty()) return {};
    return ReadHdf5CommonTime(path, group, rows);
}

}  // namespace korvat::files
