// A connection to a NATS server with JetStream, set up the one way the
// publisher and the recorder both need: secrets from the URL or a
// credentials file (never shown), TLS with a CA file, reconnecting by
// itself without limit.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "publish/nats_url.h"

namespace korvat::publish {

struct LinkOptions {
    NatsAddress address;
    std::string credsFile;  ///< --nats-creds
    std::string caFile;     ///< --nats-ca
    double connectSeconds = 2;
    /// Writes each message to the socket from the publishing thread instead
    /// of waking the client's flusher thread for it.
    bool sendAsap = false;
    /// The client's socket buffers; 0: its default (32 KiB). A message that
    /// fits goes out in one write.
    int ioBufferBytes = 0;
    /// Called on the client's thread.
    std::function<void()> onDisconnected, onReconnected;
};

class Link {
  public:
    /// Connects (throws Error in one line, the URL without secrets; BadInput
    /// for files that cannot be read). js: options of the JetStream context.
    Link(LinkOptions options, jsOptions* js);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    natsConnection* Conn() const { return nc_; }
    jsCtx* Js() const { return js_; }
    bool Connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }
    std::uint64_t Reconnects() const { return reconnects_.load(); }
    const std::string& Shown() const { return shown_; }

  private:
    static void Disconnected(natsConnection*, void* self);
    static void Reconnected(natsConnection*, void* self);
    static void Closed(natsConnection*, void* self);
    // Closes the connection and returns once its last callback has run.
    void CloseAndWait();
    LinkOptions options_;
    std::string shown_;
    natsOptions* opts_ = nullptr;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    std::atomic<std::uint64_t> reconnects_{0};
    std::mutex closedLock_;
    std::condition_variable closedSeen_;
    bool closed_ = false;
};

/// "what: the client's reason" for a failed call.
std::string Reason(const std::string& what, natsStatus s,
                   jsErrCode code = static_cast<jsErrCode>(0));

}  // namespace korvat::publish
