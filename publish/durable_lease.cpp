#include "publish/durable_lease.h"

#include <unistd.h>

#include <array>
#include <cstdio>

namespace korvat::publish {

namespace {

std::string Escaped(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
            u == '_' || u == '-') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "=%02X", u);
            out += hex;
        }
    }
    return out;
}

// Who holds the name, as its entry says: printable and short, since any
// client of the server may have written it.
std::string Holder(kvEntry* e) {
    const auto* d = static_cast<const char*>(kvEntry_Value(e));
    const int n = kvEntry_ValueLen(e);
    std::string s;
    for (int k = 0; d && k < n && s.size() < 120; ++k) {
        const auto u = static_cast<unsigned char>(d[k]);
        s += u >= 0x20 && u < 0x7f ? d[k] : '?';
    }
    return s.empty() ? "another reader" : s;
}

}  // namespace

std::string LeaseKey(const std::string& stream, const std::string& durable) {
    return "durable." + Escaped(stream) + "." + Escaped(durable);
}

DurableLease::DurableLease(const Link& link, const std::string& stream, const std::string& durable)
    : key_(LeaseKey(stream, durable)), durable_(durable) {
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    value_ = "korvat on " + std::string(host.data()) + ", pid " + std::to_string(::getpid());

    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = kLeaseBucket;
    cfg.History = 1;
    cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(kLeaseLife).count();
    cfg.StorageType = js_FileStorage;
    // Made by the first reader with a durable name; the same for all.
    natsStatus s = js_CreateKeyValue(&kv_, link.Js(), &cfg);
    if (s != NATS_OK) s = js_KeyValue(&kv_, link.Js(), kLeaseBucket);
    if (s != NATS_OK)
        throw Error(Reason("cannot keep the durable name " + durable + " in bucket " +
                               kLeaseBucket + " on " + link.Shown(),
                           s));
    s = kvStore_Create(&revision_, kv_, key_.c_str(), value_.data(),
                       static_cast<int>(value_.size()));
    if (s != NATS_OK) {
        kvEntry* e = nullptr;
        const bool held = kvStore_Get(&e, kv_, key_.c_str()) == NATS_OK;
        const std::string who = held ? Holder(e) : "";
        kvEntry_Destroy(e);
        kvStore_Destroy(kv_);
        if (held)
            throw Error("durable name " + durable + " is in use by " + who +
                        " (a reader that was killed frees it within " +
                        std::to_string(kLeaseLife.count()) + " s)");
        throw Error(Reason("cannot claim the durable name " + durable + " on " + link.Shown(), s));
    }
    thread_ = std::thread(&DurableLease::Refresh, this);
}

DurableLease::~DurableLease() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (!lost_.load()) {
        kvPurgeOptions po;
        kvPurgeOptions_Init(&po);
        kvStore_Purge(kv_, key_.c_str(), &po);
    }
    kvStore_Destroy(kv_);
}

bool DurableLease::Renew() {
    std::uint64_t rev = 0;
    if (kvStore_Update(&rev, kv_, key_.c_str(), value_.data(), static_cast<int>(value_.size()),
                       revision_) == NATS_OK) {
        revision_ = rev;
        return true;
    }
    kvEntry* e = nullptr;
    const natsStatus got = kvStore_Get(&e, kv_, key_.c_str());
    const std::uint64_t theirs = got == NATS_OK ? kvEntry_Revision(e) : 0;
    kvEntry_Destroy(e);
    if (got == NATS_OK) return theirs == revision_;  // another's, or ours and the server away
    if (got != NATS_NOT_FOUND) return true;          // the server away: tried again
    // Expired while this reader was cut off, and taken by nobody: ours again.
    if (kvStore_Create(&rev, kv_, key_.c_str(), value_.data(), static_cast<int>(value_.size())) ==
        NATS_OK) {
        revision_ = rev;
        return true;
    }
    e = nullptr;
    const bool taken = kvStore_Get(&e, kv_, key_.c_str()) == NATS_OK;
    kvEntry_Destroy(e);
    return !taken;
}

void DurableLease::Refresh() {
    std::unique_lock<std::mutex> g(lock_);
    while (!wake_.wait_for(g, kLeaseRefresh, [this] { return stopping_; })) {
        g.unlock();
        const bool ours = Renew();
        g.lock();
        if (!ours) {
            lost_.store(true);
            return;
        }
    }
}

}  // namespace korvat::publish
