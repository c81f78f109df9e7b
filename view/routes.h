// Which path the view serves with what: the page's files, the status and
// the event stream. Apart from the transport (server.cpp), which reads the
// request, checks Host and token, and answers with the reply a route gives;
// a route that opens a stream hands the connection to the server's frames.
//
//   GET /             the page (and /view.js, /view.css), built into the binary
//   GET /api/status   JSON: board, simulated, rate_hz, range_code, channels,
//                     frames_received, frames_lost, stalls, view_dropped,
//                     clients, max_clients, uptime_s
//   GET /api/stream?width=W&window=S&channels=1,2,...
//                     Server-Sent Events: "config" once (the conversion from
//                     codes to volts), then "frame" (min/max columns, base64
//                     of little-endian int16 pairs) at most updatesPerSecond
//                     times a second and "status" twice a second (the status
//                     with updates_dropped: frames this client was too slow
//                     for). With trigger=auto|normal|single&tch=N
//                     (view/trigger_request.h) the frames are triggered
//                     windows (their "trigger" member says where the event
//                     is) and a "trigger" event says what the stream waits
//                     for: {"mode", "state": waiting|triggered|rolling|held,
//                     "captures", "armed"}.
//   GET /api/measure, /api/spectrum   the samples themselves (samples_api.h)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "view/answer_limit.h"
#include "view/feed.h"
#include "view/request.h"
#include "view/trigger_request.h"

namespace korvat::view {

struct Source;
struct ServerOptions;

// What the routes read.
struct ViewContext {
    const ServerOptions& options;
    const Source& source;
    const Feed& feed;
    std::function<unsigned()> clients;  // event streams open
    std::chrono::steady_clock::time_point started;
};

// The page's one-time description of the stream, and the status (with the
// client's dropped updates when given).
std::string ConfigJson(const ViewContext& c);
std::string StatusJson(const ViewContext& c, const std::uint64_t* updatesDropped = nullptr);

struct Reply {
    unsigned status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<StreamRequest> stream;    // set: the connection becomes this stream
    std::optional<TriggerRequest> trigger;  // its trigger, if it asks for one
};

class Routes {
  public:
    using Handler = std::function<Reply(const Target&)>;
    explicit Routes(const ViewContext& context);
    // For a GET of target.path: the route's reply, the page's file, or 404.
    Reply Get(const Target& target) const;

  private:
    const ViewContext& c_;
    std::map<std::string, Handler, std::less<>> routes_;
    // Shared by every client's measurements and spectra.
    mutable AnswerLimit samplesLimit_;
};

}  // namespace korvat::view
