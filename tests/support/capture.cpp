#include "support/capture.h"

#include <cstdlib>
#include <cstring>

namespace korvat::test {

SendCapture::SendCapture(const CKorvat& k) : hooked_(k, &Hook, this) {}

void SendCapture::Hook(void* user, const unsigned char* data, int len, const KorvatSockAddr& dest) {
    auto* self = static_cast<SendCapture*>(user);
    std::lock_guard<std::mutex> lock(self->lock_);
    self->frames_.push_back({std::vector<unsigned char>(data, data + len), dest});
}

std::vector<SentFrame> SendCapture::Frames() const {
    std::lock_guard<std::mutex> lock(lock_);
    // Returns a copy, so a test can walk the list while further sends append to it.
    return frames_;
}
std::size_t SendCapture::Count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return frames_.size();
}
void SendCapture::Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    frames_.clear();
}

}  // namespace korvat::test
