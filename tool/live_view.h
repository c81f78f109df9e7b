// The live view in the browser as the tool runs it: `korvat view`, also
// from a published stream, and `korvat acquire --view`, which shows what it
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquire/labels.h"
#include "acquire/session.h"

namespace korvat::tool {

struct ViewSource {
    std::string board;
    bool simulated = false;
    unsigned rangeCode = 1;
    double sampleRate = 0;
    std::vector<unsigned> channels;             // shown, 1-32
    double rangeLow = 0, rangeHigh = 0;         // volts; both 0: those of rangeCode
    std::vector<acquire::ChannelLabel> labels;  // one per shown channel, or none
};

// Where and to whom the view serves the page.
struct ViewServe {
    std::string listen = "127.0.0.1:8080";  // "a.b.c.d:port", port 0: any free one
    unsigned maxClients = 8;
    std::vector<std::string> allowHosts;  // names the page is served by, beside loopback's
    std::string token;                    // asked of every request; needed beyond loopback
    // The options that gave listen, token and allowHosts, named in errors.
    std::string option = "--listen";
    std::string tokenOption = "--token";
    std::string allowHostOption = "--allow-host";
};

class LiveView {
  public:
    // Listens and serves the page at once; throws Failure when it cannot.
    // An address outside 127.0.0.0/8 (which needs a token) is taken with a
    // warning on stderr.
    LiveView(const ViewServe& serve, const ViewSource& source);
    // Throws Failure, as the constructor would, when serve cannot be served
    // now: for a view that has a stream to wait for before it can be built.
    static void CheckListen(const ViewServe& serve);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Blocks from the recording loop; never waits.
    void Offer(const acquire::Block* blocks, std::size_t n);
    // The source ended: the silence until the next Offer is no stall.
    void Ended();
    // "http://a.b.c.d:port/", with "?token=..." (not the token) when one is asked.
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
    ViewServe serve;
    std::string channels;  // "all": those of the stream
    double seconds = 0;    // 0: until Ctrl-C
    double timeout = 30;   // for the stream to appear
    bool quiet = false;
};

// `korvat view --from`: the live view of a published stream, following it
// from run to run (view_stream_nats.cpp; view_stream_none.cpp without NATS).
int ViewStream(const StreamSourceArgs& from, const ViewOptions& options);

}  // namespace korvat::tool
