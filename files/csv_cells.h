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

// Channel number of a header cell "chN [V]" (or "chN"), 0 if it is not one.
unsigned ChannelOf(std::string_view cell);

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
