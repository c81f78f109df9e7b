// The run's metadata: what a recorder needs to write the same file
// attributes as the acquiring host (JSON, docs/stream-format.md). Carried by
// every round message of the run and published on SUBJECT.meta. Whatever
// comes from the stream is checked against the bounds the tool applies to
// its own options before anything of it reaches a file or a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acquire/labels.h"

namespace korvat::publish {

inline constexpr int kMetaVersion = 2;
/// The bounds of --rate-hz: a rate outside them is no rate this tool records.
inline constexpr double kMinRateHz = 1e-3;
inline constexpr double kMaxRateHz = 1e7;
/// Longest korvat version text and start time text.
inline constexpr std::size_t kMaxVersionText = 32;
inline constexpr std::size_t kMaxTimeText = 40;

struct Meta {
    int version = kMetaVersion;
    std::string korvat;  ///< version of the publishing korvat
    std::string board;   ///< as the acquiring host names it
    bool simulated = false;
    std::string runId;             ///< 32 hex digits, made at each start
    std::string startTime;         ///< ISO 8601 UTC
    std::int64_t startTimeNs = 0;  ///< the run's start, UTC ns
    double sampleRate = 0;         ///< samples per second per channel
    unsigned rateCode = 0;
    unsigned rangeCode = 0;
    double rangeLow = 0, rangeHigh = 0;  ///< volts
    std::vector<unsigned> channels;      ///< in the file's column order
    /// One per entry of channels, or none at all: names, units, scales and
    /// offsets within the bounds of acquire/labels.h.
    std::vector<acquire::ChannelLabel> labels;
    std::vector<std::string> notes;  ///< within the bounds of acquire/labels.h
    /// The run's measurement file (TOML text), at most kMaxConfigurationBytes;
    /// "" for none, or where it would not fit the message.
    std::string configuration;
};

/// The longest measurement file the metadata carry.
inline constexpr std::size_t kMaxConfigurationBytes = 4096;

/// The JSON text; "" when meta breaks a bound DecodeMeta checks (why says
/// which), so that nothing goes out that a reader would refuse.
std::string EncodeMeta(const Meta& meta, std::string* why = nullptr);
/// False (with why) for text that is not a metadata message of this
/// version, or one a field of which is out of its bounds. Never throws.
bool DecodeMeta(std::string_view text, Meta* meta, std::string* why);
/// True for text of 1 to max bytes of UTF-8 without control characters
/// (C0, DEL, C1) that can go into a file or onto a terminal as it is.
bool PlainText(std::string_view text, std::size_t max);

}  // namespace korvat::publish
