#include "files/csv_cells.h"

#include <algorithm>

#include "protocol/board.h"

namespace korvat::files::csv {

void Split(const std::string& line, std::vector<std::string_view>& cells) {
    cells.clear();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = line.find(',', pos);
        const std::size_t end = comma == std::string::npos ? line.size() : comma;
        cells.emplace_back(line.data() + pos, end - pos);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

LineRead ReadLine(std::istream& in, std::vector<char>& buf, std::string& line) {
    if (buf.size() < kMaxLine + 2) buf.resize(kMaxLine + 2);
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 && in.eof()) return LineRead::kEnd;
    if (in.fail() && !in.eof()) return LineRead::kTooLong;
    line.assign(buf.data(), in.eof() ? got : got - 1);  // without the newline
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::kLine;
}

bool ParseHeaderCell(std::string_view cell, HeaderCell* out) {
    if (cell.substr(0, 2) != "ch") return false;
    unsigned c = 0;
    const auto r = std::from_chars(cell.data() + 2, cell.data() + cell.size(), c);
    if (r.ec != std::errc{} || c < 1 || c > board::kChannels) return false;
    std::string_view rest(r.ptr, static_cast<std::size_t>(cell.data() + cell.size() - r.ptr));
    *out = HeaderCell{c, {}, {}};
    if (rest.empty()) return true;
    // " [UNIT]" or " NAME [UNIT]": the unit is the last bracket, the name
    // may hold brackets of its own.
    const std::size_t open = rest.rfind('[');
    if (rest.front() != ' ' || rest.back() != ']' || open == std::string_view::npos ||
        rest[open - 1] != ' ' || open + 2 == rest.size())
        return false;
    out->unit = rest.substr(open + 1, rest.size() - open - 2);
    if (open > 1) out->name = rest.substr(1, open - 2);
    return out->name.empty() || out->name.front() != ' ';
}

std::string ReadHeader(const std::vector<std::string_view>& cells, Header* h) {
    *h = Header{};
    h->cells = cells.size();
    bool physical = false;  // past the volts columns
    for (std::size_t k = 1; k < cells.size(); ++k) {
        HeaderCell c;
        if (!ParseHeaderCell(cells[k], &c))
            return "header cell " + Shown(cells[k]) + " is not a channel";
        const auto seen = std::find(h->channels.begin(), h->channels.end(), c.channel);
        if (seen == h->channels.end()) {
            if (physical || !(c.unit == "V" || (c.unit.empty() && c.name.empty())))
                return "header cell " + Shown(cells[k]) + " is not a channel's volts";
            h->channels.push_back(c.channel);
            h->names.emplace_back(c.name);
            h->units.emplace_back();
            continue;
        }
        std::string& unit = h->units[static_cast<std::size_t>(seen - h->channels.begin())];
        if (c.unit.empty() || c.unit == "V" || !unit.empty())
            return "header cell " + Shown(cells[k]) + " repeats channel " +
                   std::to_string(c.channel);
        physical = true;
        unit = c.unit;
    }
    return "";
}

std::string Shown(std::string_view cell) {
    return "'" + std::string(cell.substr(0, 40)) + (cell.size() > 40 ? "...'" : "'");
}

}  // namespace korvat::files::csv
