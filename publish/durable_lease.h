// A claim on a durable consumer's name, so that two readers never share one
// (the server would hand each of them every other message): an entry in a
// JetStream key-value bucket, made only where there is none, written again
// every second, and gone by itself 10 s after its reader stopped writing it.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "publish/nats_link.h"

namespace korvat::publish {

/// The bucket the leases are kept in, and how long an entry outlives its
/// last write.
inline constexpr const char* kLeaseBucket = "korvat_leases";
inline constexpr std::chrono::seconds kLeaseLife{10};
inline constexpr std::chrono::seconds kLeaseRefresh{1};

/// The entry's key: "durable.STREAM.NAME", each name's characters outside
/// the keys' own set written as "=XX".
std::string LeaseKey(const std::string& stream, const std::string& durable);

class DurableLease {
  public:
    /// Claims the name; throws Error in one line when another reader holds
    /// it, or when the server will not keep the bucket. link outlives this.
    DurableLease(const Link& link, const std::string& stream, const std::string& durable);
    /// Stops writing the entry and removes it: the name is free at once.
    ~DurableLease();
    DurableLease(const DurableLease&) = delete;
    DurableLease& operator=(const DurableLease&) = delete;

    /// True once another reader was seen holding the name (this one was cut
    /// off for longer than the entry lives).
    bool Lost() const { return lost_.load(); }

  private:
    void Refresh();
    // Writes the entry again; false when another reader holds it.
    bool Renew();

    std::string key_, value_, durable_;
    kvStore* kv_ = nullptr;
    std::uint64_t revision_ = 0;
    std::atomic<bool> lost_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvat::publish
