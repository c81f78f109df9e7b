// What the tool tells its user while and after recording.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "acquire/labels.h"
#include "acquire/session.h"

namespace korvat::tool {

// A progress line, rewritten in place on a terminal (and nowhere else).
class ProgressLine {
  public:
    explicit ProgressLine(std::FILE* out);
    void Update(const acquire::Stats& s);
    // Ends the line, if one was shown.
    void Done();

  private:
    std::FILE* out_;
    bool shown_ = false;
    double lastTime_ = 0;
    std::uint64_t lastFrames_ = 0;
};

// The end-of-recording table: per selected channel frames, lost frames and
// min/max/mean volts (with labels, one per channel: its name and physical
// values too), then the totals, the stalls and the epochs.
void PrintSummary(std::FILE* out, const acquire::Stats& s, const std::vector<unsigned>& channels,
                  double sampleRate, const std::vector<acquire::ChannelLabel>& labels = {});

// "2024-05-01T12:00:00.123Z"
std::string IsoUtc(std::chrono::system_clock::time_point t);
// "1.5 MB", "980 kB"
std::string Bytes(double n);

}  // namespace korvat::tool
