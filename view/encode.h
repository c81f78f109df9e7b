// Text forms of what the view sends: base64 of the min/max columns, and
// numbers as its JSON has them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "view/reducer.h"

namespace korvat::view {

// Standard base64 (with padding) of the columns as little-endian int16
// pairs: min, max, min, max, ...
void AppendBase64(const std::vector<Column>& columns, std::string* out);
// Standard base64 of bytes.
void AppendBase64(const unsigned char* data, std::size_t n, std::string* out);
// A number for JSON: whole ones as integers (10000, not 10000.0), others
// as they are; not finite: 0.
nlohmann::ordered_json JsonNumber(double v);

}  // namespace korvat::view
