// The live view's web server over Boost.Beast: one thread of its own serves
// every connection asynchronously, so that a slow or silent client holds no
// thread and costs a bounded amount (its head's bytes, at most one update in
// flight), and a timer sends each window's update, reduced once, to all the
// streams that show it. What is served where is view/routes.h.
//
// Every request: a head within the limits (414 for a long request line,
// 431 for too many or too large fields, 413 for a body) read within one
// deadline; a Host naming the listen address (not 0.0.0.0), 127.0.0.1,
// localhost or [::1] with the port, or an allowed name (421 otherwise); the
// token when there is one (403 otherwise); GET only (405). Refusals close
// the connection. Nothing the page can send reaches the board. A stream
// beyond maxClients is answered 503; at maxConnections the client that has
// taken longest over its head makes room for a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquire/labels.h"
#include "view/feed.h"
#include "view/head_limits.h"
#include "view/request.h"

namespace korvat::view {

// What the status line shows about the source of the blocks.
struct Source {
    std::string board;  // "a.b.c.d:port"
    bool simulated = false;
    unsigned rangeCode = 1;
    double rangeLow = -10, rangeHigh = 10;
    std::vector<unsigned> channels;  // offered to the page, 1-32
    // One per channel, or none: names and units shown beside the volts.
    std::vector<acquire::ChannelLabel> labels;
};

struct ServerOptions {
    std::string address = "127.0.0.1";    // dotted-decimal IPv4
    std::uint16_t port = 8080;            // 0: any free one
    unsigned maxClients = 8;              // event streams at once
    double updatesPerSecond = 20;         // per stream, at most
    std::vector<std::string> allowHosts;  // more names the Host may give
    std::string token;                    // asked of every request (needed beyond loopback)
    unsigned maxConnections = 64;         // of every kind, at once
    double headSeconds = 10;              // for the whole head of a request (or keep-alive's wait)
    double writeSeconds = 10;             // for a reply, or one update of a stream, to be taken
    HeadLimits limits;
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

// Throws as Start would, std::invalid_argument for options that may not
// serve, else BindError when the server could not listen now, for a caller
// that has more to do before serving.
void CheckListen(const ServerOptions& options);

class Server {
  public:
    // feed outlives the server, which tells it whether anyone watches.
    Server(ServerOptions options, Source source, Feed& feed);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds (a port another socket listens on is an error, BindError) and
    // serves on a thread of its own; std::invalid_argument for options
    // that may not serve (beyond loopback without a token, a bad name).
    void Start();
    // Ends every stream and connection and stops serving.
    void Stop();

    std::uint16_t Port() const;  // once started
    // "http://a.b.c.d:port/" (for 0.0.0.0 the first allowed name, else
    // 127.0.0.1), without the token.
    std::string Url() const;
    unsigned Clients() const;  // event streams open
    std::string StatusJson() const;

    struct Impl;  // server.cpp's, shared with its connections

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvat::view
