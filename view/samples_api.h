// The page's questions about the samples themselves, which min/max columns
// cannot answer. Both read the feed's history of raw samples:
//
//   GET /api/measure?window=S&channels=1,2,...
//       JSON: per channel the samples of the newest S seconds (as held),
//       their min, max, mean, rms and freq_hz (null: not periodic).
//   GET /api/spectrum?channel=N&window=S&width=W[&max_hz=F]
//       JSON: the magnitude spectrum (dB re 1 V rms, Hann window) of the
//       newest run of samples in the window, as at most W points up to F
//       (default half the rate), with the samples, rate and bin width used.
#pragma once

#include <string>
#include <vector>

#include "view/feed.h"
#include "view/request.h"

namespace korvat::view {

struct ApiAnswer {
    int status = 200;
    std::string type = "application/json";
    std::string body;  // JSON, or one line of text saying what is wrong (400)
};

// The query's numbers are read by request.h's functions; where a name is
// given twice, its first value counts.
ApiAnswer MeasureAnswer(const Feed& feed, const std::vector<unsigned>& offered,
                        const Target& query);
ApiAnswer SpectrumAnswer(const Feed& feed, const std::vector<unsigned>& offered,
                         const Target& query);

}  // namespace korvat::view
