// Reading what the view's server sends, for the tests: fields of its flat
// JSON, the base64 columns, and an event stream read until enough came.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvat::test {

// A value of a flat JSON object (a number, string, list or word), as text.
std::string Field(const std::string& json, const std::string& key);
std::vector<unsigned char> Unbase64(const std::string& s);
// The "mm" field of a frame event as int16 codes: min, max, min, max, ...
std::vector<std::int16_t> Codes(const std::string& frameJson);
// The data line of the last complete event of this kind in text ("": none).
std::string LastEvent(const std::string& text, const std::string& event);

// GET path on 127.0.0.1:port as an event stream, until `until` says it has
// seen enough of the text or 15 s pass.
struct EventRead {
    std::string text;
    int status = 0;
};
EventRead ReadEvents(std::uint16_t port, const std::string& path,
                     const std::function<bool(const std::string&)>& until);

}  // namespace korvat::test
