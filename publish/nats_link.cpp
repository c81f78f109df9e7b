#include "publish/nats_link.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

namespace korvat::publish {

namespace {

void Check(natsStatus s, const char* what) {
    if (s != NATS_OK) throw Error(Reason(what, s));
}

void Readable(const std::string& path, const char* option) {
    if (!std::ifstream(path))
        throw BadInput(std::string("cannot read ") + option + " file " + path);
}

}  // namespace

// Must run on the thread of the failed call and before another client call there, since the client
// keeps its last error per thread.
std::string Reason(const std::string& what, natsStatus s, jsErrCode code) {
    std::string r = what + ": " + natsStatus_GetText(s);
    // The last error's text says more (the server's -ERR line, a TLS
    // failure); it never holds a secret, since none is in the URLs passed.
    const char* lastError = nats_GetLastError(nullptr);
    std::string last = lastError ? lastError : "";
    // Without the client's "(conn.c:1905): " source place.
    const std::size_t place = last.find("): ");
    // In "(conn.c:1905): refused" the "): " is at 12, so 15 characters go and "refused" stays.
    if (!last.empty() && last[0] == '(' && place != std::string::npos) last.erase(0, place + 3);
    if (!last.empty() && r.find(last) == std::string::npos) r += " (" + last + ")";
    if (code != 0) r += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
    for (char& c : r)
        if (c == '\n' || c == '\r') c = ' ';
    return r;
}

Link::Link(LinkOptions options, jsOptions* js) : options_(std::move(options)) {
    static std::once_flag opened;
    std::call_once(opened, [] { nats_Open(-1); });
    shown_ = options_.address.Shown();
    const NatsAddress& a = options_.address;
    std::vector<std::string> urls;
    urls.reserve(a.servers.size());
    for (const ServerUrl& u : a.servers) urls.push_back(u.Plain());
    std::vector<const char*> ptrs;
    ptrs.reserve(urls.size());
    for (const std::string& u : urls) ptrs.push_back(u.c_str());

    try {
        Check(natsOptions_Create(&opts_), "NATS options");
        Check(natsOptions_SetServers(opts_, ptrs.data(), static_cast<int>(ptrs.size())),
              "NATS servers");
        Check(natsOptions_SetNoRandomize(opts_, true), "NATS options");
        if (options_.sendAsap) Check(natsOptions_SetSendAsap(opts_, true), "NATS options");
        if (options_.ioBufferBytes > 0)
            Check(natsOptions_SetIOBufSize(opts_, options_.ioBufferBytes), "NATS options");
        Check(natsOptions_SetTimeout(opts_, static_cast<int64_t>(options_.connectSeconds * 1000)),
              "NATS options");
        Check(natsOptions_SetMaxReconnect(opts_, -1), "NATS options");
        Check(natsOptions_SetReconnectWait(opts_, 250), "NATS options");
        Check(natsOptions_SetRetryOnFailedConnect(opts_, false, nullptr, nullptr), "NATS options");
        Check(natsOptions_SetDisconnectedCB(opts_, &Link::Disconnected, this), "NATS options");
        Check(natsOptions_SetReconnectedCB(opts_, &Link::Reconnected, this), "NATS options");
        Check(natsOptions_SetClosedCB(opts_, &Link::Closed, this), "NATS options");
        if (!a.user.empty())
            Check(natsOptions_SetUserInfo(opts_, a.user.c_str(), a.password.c_str()), "NATS user");
        if (!a.token.empty()) Check(natsOptions_SetToken(opts_, a.token.c_str()), "NATS token");
        if (!options_.credsFile.empty()) {
            Readable(options_.credsFile, "--nats-creds");
            Check(
                natsOptions_SetUserCredentialsFromFiles(opts_, options_.credsFile.c_str(), nullptr),
                "NATS credentials");
        }
        // A CA given asks for TLS, as in NATS's own clients: never the clear
        // text a server without TLS would otherwise speak.
        if (a.servers.front().tls || !options_.caFile.empty())
            Check(natsOptions_SetSecure(opts_, true), "TLS");
        if (!options_.caFile.empty()) {
            Readable(options_.caFile, "--nats-ca");
            Check(natsOptions_LoadCATrustedCertificates(opts_, options_.caFile.c_str()),
                  "TLS CA file");
        }
        const natsStatus s = natsConnection_Connect(&nc_, opts_);
        if (s == NATS_SECURE_CONNECTION_WANTED)
            throw Error("cannot connect to " + shown_ + ": the server offers no TLS" +
                        (a.servers.front().tls ? "" : ", which --nats-ca asks for"));
        if (s != NATS_OK) throw Error(Reason("cannot connect to " + shown_, s));
        Check(natsConnection_JetStream(&js_, nc_, js), "JetStream");
    } catch (...) {
        CloseAndWait();
        throw;
    }
}

Link::~Link() {
    CloseAndWait();
}

void Link::CloseAndWait() {
    if (js_) jsCtx_Destroy(js_);
    if (nc_) {
        natsConnection_Close(nc_);
        // The client calls back on a thread of its own, after Close has
        // returned: the closed callback comes last, and this Link must
        // outlive it.
        std::unique_lock<std::mutex> g(closedLock_);
        // The predicate also covers a callback that ran before this wait began, whose notification
        // would otherwise be missed.
        closedSeen_.wait_for(g, std::chrono::seconds(30), [this] { return closed_; });
        g.unlock();
        natsConnection_Destroy(nc_);
    }
    natsOptions_Destroy(opts_);
}

void Link::Closed(natsConnection*, void* self) {
    auto* l = static_cast<Link*>(self);
    std::lock_guard<std::mutex> g(l->closedLock_);
    l->closed_ = true;
    // Notified with the lock still held: the waiter cannot see closed_, return and let the Link go
    // until this call is done with the condition variable.
    l->closedSeen_.notify_all();
}

void Link::Disconnected(natsConnection*, void* self) {
    auto* l = static_cast<Link*>(self);
    if (l->options_.onDisconnected) l->options_.onDisconnected();
}

void Link::Reconnected(natsConnection*, void* self) {
    auto* l = static_cast<Link*>(self);
    ++l->reconnects_;
    if (l->options_.onReconnected) l->options_.onReconnected();
}

}  // namespace korvat::publish
