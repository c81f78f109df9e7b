// The cells of a CSV recording as korvat writes it: a header
// "time [s],chN [V],..." and rows of numbers, empty where a block was lost.
// Read by the replay and by the tool's plot.
#pragma once

#include <charconv>
#include <cmath>
#include <istream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvat::files::csv {

// The comma-separated cells of line, as views into it; one empty cell for an
// empty line.
void Split(const std::string& line, std::vector<std::string_view>& cells);

// A whole cell as a finite number; false for anything else.
template <typename T>
bool Parse(std::string_view cell, T& v) {
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    return r.ec == std::errc{} && r.ptr == cell.data() + cell.size() && std::isfinite(v);
}

// A header cell: "chN [V]" or "chN NAME [V]" (a channel's volts), "chN
// [UNIT]" or "chN NAME [UNIT]" (its physical values), or "chN" (volts, as
// korvat wrote before units). The views point into the cell.
struct HeaderCell {
    unsigned channel = 0;
    std::string_view name;  // "": none
    std::string_view unit;  // "": none given ("chN")
};
// False for a cell of any other form.
bool ParseHeaderCell(std::string_view cell, HeaderCell* out);

// The header after its time cell: a volts column per channel, then a
// physical-value column per channel that has a unit (a channel named again).
struct Header {
    std::vector<unsigned> channels;  // of the volts columns, cells 1 to n
    std::vector<std::string> names;  // per volts column, "" where none
    std::vector<std::string> units;  // per volts column: its physical unit, "" where none
    std::size_t cells = 0;           // in every row, the time's included
};
// The header of cells (the time's first); "" or what is wrong with it.
std::string ReadHeader(const std::vector<std::string_view>& cells, Header* h);

// No line korvat writes comes near this; a longer one is not a recording,
// and reading it whole could take any amount of memory.
constexpr std::size_t kMaxLine = 1 << 20;

enum class LineRead { kLine, kEnd, kTooLong };

// The next line of in, without its line end ("\n" or "\r\n"), read through
// buf (kept by the caller, so that a file's lines allocate once).
LineRead ReadLine(std::istream& in, std::vector<char>& buf, std::string& line);

// A cell quoted for a message, cut after 40 characters.
std::string Shown(std::string_view cell);

}  // namespace korvat::files::csv
