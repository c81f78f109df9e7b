// The live view in the browser as the tool runs it: `korvat view`, also
// from a published stream, and `korvat acquire --view`, which shows what it
// records.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::vector<unsigned> channels;      // shown, 1-32
    double rangeLow = 0, rangeHigh = 0;  // volts; both 0: those of rangeCode
};

class LiveView {
  public:
    // Listens on "a.b.c.d:port" (port 0: any free one) and serves the page
    // at once; throws Failure when it cannot. An address outside
    // 127.0.0.0/8 is taken with a warning on stderr.
    LiveView(const std::string& listen, unsigned maxClients, const ViewSource& source);
    // Throws Failure, as the constructor would, when listen cannot be served
    // now: for a view that has a stream to wait for before it can be built.
    static void CheckListen(const std::string& listen);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Blocks from the recording loop; never waits.
    void Offer(const acquire::Block* blocks, std::size_t n);
    // The source ended: the silence until the next Offer is no stall.
    void Ended();
    std::string Url() const;
    // "a.b.c.d:port" as bound (the port chosen when 0 was asked).
    std::string Listening() const;
    struct Counts {
        std::uint64_t received = 0;  // blocks offered
        std::uint64_t lost = 0;      // blocks missing from the rounds offered
        std::uint64_t dropped = 0;   // blocks the view had no room for
    };
    Counts GetCounts() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct StreamSourceArgs;

// What `korvat view` shows a stream with, beside the stream.
struct ViewOptions {
    std::string listen;
    unsigned maxClients = 8;
    std::string channels;  // "all": those of the stream
    double seconds = 0;    // 0: until Ctrl-C
    double timeout = 30;   // for the stream to appear
    bool quiet = false;
};

// `korvat view --from`: the live view of a published stream, following it
// from run to run (view_stream_nats.cpp; view_stream_none.cpp without NATS).
int ViewStream(const StreamSourceArgs& from, const ViewOptions& options);

}  // namespace korvat::tool
