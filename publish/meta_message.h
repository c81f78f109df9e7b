// The metadata message on SUBJECT.meta: what a recorder needs to write the
// same file attributes as the acquiring host (JSON, docs/stream-format.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvat::publish {

struct Meta {
    int version = 1;
    std::string korvat;  ///< version of the publishing korvat
    std::string board;   ///< as the acquiring host names it
    bool simulated = false;
    std::string startTime;       ///< ISO 8601 UTC
    std::int64_t startTimeNs = 0;  ///< the run's start, UTC ns; tells runs apart
    double sampleRate = 0;       ///< samples per second per channel
    unsigned rateCode = 0;
    unsigned rangeCode = 0;
    double rangeLow = 0, rangeHigh = 0;  ///< volts
    std::vector<unsigned> channels;      ///< in the file's column order
};

std::string EncodeMeta(const Meta& meta);
/// False (with why) for text that is not a metadata message this code reads.
bool DecodeMeta(const std::string& text, Meta* meta, std::string* why);

}  // namespace korvat::publish
