// The live view in the browser as the tool runs it: `korvat view`, and
// `korvat acquire --view`, which shows what it records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "acquire/session.h"

namespace korvat::tool {

struct ViewSource {
    std::string board;
    bool simulated = false;
    unsigned rangeCode = 1;
    double sampleRate = 0;
    std::vector<unsigned> channels;  // shown, 1-32
};

class LiveView {
  public:
    // Listens on "a.b.c.d:port" (port 0: any free one) and serves the page
    // at once; throws Failure when it cannot. An address outside
    // 127.0.0.0/8 is taken with a warning on stderr.
    LiveView(const std::string& listen, unsigned maxClients, const ViewSource& source);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Blocks from the recording loop; never waits.
    void Offer(const acquire::Block* blocks, std::size_t n);
    std::string Url() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvat::tool
