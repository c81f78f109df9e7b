// Captures what a driver object sends, taken before its socket, so that
// frames can be checked without one.
#pragma once

#include <mutex>
#include <vector>

#include "korvat/korvat.h"
#include "support/hex.h"
#include "support/send_hook.h"

namespace korvat::test {

struct SentFrame {
    std::vector<unsigned char> bytes;
    KorvatSockAddr dest;
};

class SendCapture {
  public:
    explicit SendCapture(const CKorvat& k);
    std::vector<SentFrame> Frames() const;
    std::size_t Count() const;
    void Clear();

  private:
    static void Hook(void* user, const unsigned char* data, int len, const KorvatSockAddr& dest);
    mutable std::mutex lock_;
    std::vector<SentFrame> frames_;
    SendHooked hooked_;  // last: unhooked before the frames go
};

}  // namespace korvat::test
