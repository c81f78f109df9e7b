// Captures what a driver object sends, through its replaceable send step,
// so that frames can be checked without a socket.
#pragma once

#include <mutex>
#include <vector>

#include "driver/impl.h"
#include "support/hex.h"

namespace korvat::test {

struct SentFrame {
    std::vector<unsigned char> bytes;
    KorvatSockAddr dest;
};

class SendCapture {
  public:
    explicit SendCapture(CKorvat& k);
    ~SendCapture();
    std::vector<SentFrame> Frames() const;
    std::size_t Count() const;
    void Clear();

  private:
    static void Hook(void* user, const unsigned char* data, int len, const KorvatSockAddr& dest);
    CKorvat& k_;
    mutable std::mutex lock_;
    std::vector<SentFrame> frames_;
};

}  // namespace korvat::test
