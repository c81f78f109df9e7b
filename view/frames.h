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

// The newest triggered window of a capture, encoded once for every stream
// that shows it.
struct CaptureFrame {
    std::uint64_t seq = 0;                    // events captured; 0: none yet
    std::uint64_t sample = 0;                 // the trigger sample
    std::uint64_t end = 0;                    // one past the window's last sample
    std::shared_ptr<const std::string> text;  // the whole "frame" event
};

class Frames {
  public:
    explicit Frames(Feed& feed) : feed_(feed) {}
    ~Frames();
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;
    // Begins an update: where the feed stands now.
    void Update();
    // The key's newest frame, reduced in this update only if the feed has
    // moved on since the key's last one.
    const Frame& Of(const FrameKey& key);
    // The key's newest triggered window; the feed captures for it from the
    // first time it is asked for until a sweep finds nobody asked.
    const CaptureFrame& Of(const CaptureKey& key);
    // Where the key's detector stands (see Feed::Arming); the key has been
    // asked for in this update.
    void Arming(const CaptureKey& key, std::uint64_t* readyFrom, bool* armed) const;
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
    struct CaptureEntry {
        std::shared_ptr<const Capture> capture;
        CaptureFrame frame;
        Captured window;
        bool used = false;
        std::string json;
    };
    Feed& feed_;
    std::map<FrameKey, Entry> entries_;
    std::map<CaptureKey, CaptureEntry> captures_;
    std::uint64_t end_ = 0;
    std::uint64_t reductions_ = 0;
};

}  // namespace korvat::view
