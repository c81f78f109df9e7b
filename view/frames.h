// The frames the event streams send, reduced and encoded once per update
// for all the streams that show the same window (width, seconds, channels),
// and not at all while the feed has not moved on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "view/feed.h"
#include "view/request.h"

namespace korvat::view {

struct FrameKey {
    unsigned width = 0;
    double window = 0;
    std::vector<unsigned> channels;
    explicit FrameKey(const StreamRequest& r)
        : width(r.width), window(r.window), channels(r.channels) {}
    bool operator<(const FrameKey& o) const {
        return std::tie(width, window, channels) < std::tie(o.width, o.window, o.channels);
    }
};

struct Frame {
    std::uint64_t end = ~std::uint64_t{0};    // samples it covers; ~0: none yet
    std::shared_ptr<const std::string> text;  // the whole "frame" event
};

class Frames {
  public:
    explicit Frames(const Feed& feed) : feed_(feed) {}
    // Begins an update: where the feed stands now.
    void Update();
    // The key's newest frame, reduced in this update only if the feed has
    // moved on since the key's last one.
    const Frame& Of(const FrameKey& key);
    // Forgets the keys no stream asked for since the update began.
    void Sweep();
    // Reductions done (for tests: once per update and window).
    std::uint64_t Reductions() const { return reductions_; }

  private:
    struct Entry {
        Frame frame;
        std::uint64_t seq = 0;
        bool used = false;
        std::vector<Column> columns;
        std::string json;
    };
    const Feed& feed_;
    std::map<FrameKey, Entry> entries_;
    std::uint64_t end_ = 0;
    std::uint64_t reductions_ = 0;
};

}  // namespace korvat::view
