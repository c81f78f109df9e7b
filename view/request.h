// What a request to the view asks, taken apart: the path and the query's
// parameters of its target, and a stream's width, window and channels, each
// checked against the bounds the view serves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvat::view {

// A request target "/path?a=1&b=2", percent-decoded.
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    // The first value of a parameter; nullptr when it is not given.
    const std::string* Param(std::string_view name) const;
};

// False for a target that is not an absolute path with an optional query,
// or whose percent-encoding is broken.
bool ParseTarget(std::string_view target, Target* out);

// A whole decimal number no greater than most, or false.
bool ParseCount(std::string_view text, unsigned most, unsigned* out);

inline constexpr unsigned kMinWidth = 16;

struct StreamRequest {
    unsigned width = 0;
    double window = 1;
    std::vector<unsigned> channels;  // as asked, each once
};

// Empty text on success, else what is wrong (for a 400).
std::string ParseStreamRequest(const Target& target, const std::vector<unsigned>& offered,
                               StreamRequest* r);

}  // namespace korvat::view
