// The live view's web server: the page, its event stream and a status
// resource, over cpp-httplib.
//
//   GET /             the page (and /view.js, /view.css), built into the binary
//   GET /api/status   JSON: board, simulated, rate_hz, range_code, channels,
//                     frames_received, frames_lost, stalls, clients, uptime_s
//   GET /api/stream?width=W&window=S&channels=1,2,...
//                     Server-Sent Events: "config" once (the conversion from
//                     codes to volts), then "frame" (min/max columns, base64
//                     of little-endian int16 pairs) at most updatesPerSecond
//                     times a second and "status" twice a second.
//
// Nothing the page can send reaches the board. Each stream holds one worker
// thread; the pool has maxClients + 4, and a stream beyond maxClients is
// answered 503, so that /api/status is always served.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "view/feed.h"

namespace korvat::view {

// What the status line shows about the source of the blocks.
struct Source {
    std::string board;  // "a.b.c.d:port"
    bool simulated = false;
    unsigned rangeCode = 1;
    double rangeLow = -10, rangeHigh = 10;
    std::vector<unsigned> channels;  // offered to the page, 1-32
};

struct ServerOptions {
    std::string address = "127.0.0.1";  // dotted-decimal IPv4
    std::uint16_t port = 8080;          // 0: any free port
    unsigned maxClients = 8;            // event streams at once
    double updatesPerSecond = 20;       // per stream, at most
};

// The listening socket could not be had.
class BindError : public std::runtime_error {
  public:
    enum class Kind : std::uint8_t { kInUse, kAddress };
    BindError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind GetKind() const { return kind_; }

  private:
    Kind kind_;
};

// Throws BindError when a server could not listen on address:port now
// (port 0: any free one), for a caller that has more to do before serving.
void CheckListen(const std::string& address, std::uint16_t port);

// Limits of a stream's request.
inline constexpr unsigned kMinWidth = 16;

class Server {
  public:
    // feed outlives the server.
    Server(ServerOptions options, Source source, const Feed& feed);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds (SO_REUSEADDR only: a port another socket listens on is an
    // error, BindError) and serves on threads of its own.
    void Start();
    // Ends every stream and stops serving (within about two seconds).
    void Stop();

    std::uint16_t Port() const;  // once started
    std::string Url() const;     // "http://a.b.c.d:port/"
    unsigned Clients() const;    // event streams open
    std::string StatusJson() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvat::view
