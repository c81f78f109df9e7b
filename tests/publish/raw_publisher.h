// A publisher of raw messages for the tests: whatever bytes a test makes
// (stray rounds, end messages, hostile metadata, garbage) go onto the
// subject as any client could put them, into the stream that stores it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct __natsConnection;
struct __jsCtx;

namespace korvat::test {

class RawPublisher {
  public:
    /// Connects to url; makes the stream for subject (as the tool names
    /// it, taking subject and subject.meta) when it is missing.
    RawPublisher(const std::string& url, const std::string& subject);
    ~RawPublisher();
    RawPublisher(const RawPublisher&) = delete;
    RawPublisher& operator=(const RawPublisher&) = delete;

    /// Stored in the stream; false if the stream did not take it.
    bool Publish(const std::vector<unsigned char>& data);
    /// The stream's last message on the subject; empty if none.
    std::vector<unsigned char> Last() const;

  private:
    std::string subject_, stream_;
    __natsConnection* conn_ = nullptr;
    __jsCtx* js_ = nullptr;
};

}  // namespace korvat::test
