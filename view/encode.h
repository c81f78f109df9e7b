// Text forms of what the view sends: base64 of the min/max columns and
// JSON pieces.
#pragma once

#include <string>
#include <vector>

#include "view/reducer.h"

namespace korvat::view {

// Standard base64 (with padding) of the columns as little-endian int16
// pairs: min, max, min, max, ...
void AppendBase64(const std::vector<Column>& columns, std::string* out);
// Standard base64 of bytes.
void AppendBase64(const unsigned char* data, std::size_t n, std::string* out);
// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);
// A number as JSON has it (finite; others become 0).
std::string JsonNumber(double v);

}  // namespace korvat::view
