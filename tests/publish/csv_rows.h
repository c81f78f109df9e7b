// A recorded CSV read back as text: its lines, and its data rows alone.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace korvat::test {

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The data rows of a CSV (no '#' lines, no header).
inline std::vector<std::string> Rows(const std::string& text) {
    std::vector<std::string> out;
    for (std::string& l : Lines(text))
        if (!l.empty() && l[0] != '#' && l[0] != 't') out.push_back(std::move(l));
    return out;
}

}  // namespace korvat::test
