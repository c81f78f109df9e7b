// What a request to the view asks, taken apart: the path and the query's
// parameters of its target, and the numbers every endpoint takes (a width,
// a window, channels), each checked against the bounds the view serves. The
// one place where query values are read: the stream here, the samples API
// (samples_api.h) through the same functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvat::view {

// A query's parameters in the order given, names and values decoded.
using Params = std::vector<std::pair<std::string, std::string>>;

// A request target "/path?a=1&b=2", percent-decoded.
struct Target {
    std::string path;
    Params params;
    // The first value of a parameter; nullptr when it is not given.
    const std::string* Param(std::string_view name) const;
};

// False for a target that is not an absolute path with an optional query,
// or whose percent-encoding is broken.
bool ParseTarget(std::string_view target, Target* out);

// A whole decimal number no greater than most, or false.
bool ParseCount(std::string_view text, unsigned most, unsigned* out);
// A plain decimal number (digits with at most one point, at most 16
// characters), or false.
bool ParseDecimal(std::string_view text, double* out);

inline constexpr unsigned kMinWidth = 16;

// Each returns empty text on success, else what is wrong (for a 400).
// Parameter "window": seconds, within the reducer's shortest and longest.
std::string ParseWindow(const Target& target, double* window);
// Parameter "width": columns, kMinWidth to the reducer's widest.
std::string ParseWidth(const Target& target, unsigned* width);
// One channel of those offered.
std::string ParseChannel(std::string_view text, const std::vector<unsigned>& offered,
                         unsigned* channel);
// A comma-separated list of channels offered, each once, in the order
// asked; an empty list is none.
std::string ParseChannelList(std::string_view list, const std::vector<unsigned>& offered,
                             std::vector<unsigned>* channels);

struct StreamRequest {
    unsigned width = 0;
    double window = 1;
    std::vector<unsigned> channels;  // as asked, each once
};

// Empty text on success, else what is wrong (for a 400).
std::string ParseStreamRequest(const Target& target, const std::vector<unsigned>& offered,
                               StreamRequest* r);

}  // namespace korvat::view
