// Frames a driver object sends, taken before its socket (driver/send_seam.h):
// tests, fuzzers and benches count and check them without a board.
#pragma once

#include "korvat/korvat.h"
#include "module/slot.h"

namespace korvat::test {

using SendHook = Slot<const unsigned char*, int, const KorvatSockAddr&>;

// For its lifetime, k's frames go to hook instead of k's socket; once it is
// destroyed, the hook is called no more. A copy of k made by assignment
// sends through its own socket. At most one per object at a time.
class SendHooked {
  public:
    SendHooked(const CKorvat& k, SendHook::Fn hook, void* user);
    ~SendHooked();
    SendHooked(const SendHooked&) = delete;
    SendHooked& operator=(const SendHooked&) = delete;

  private:
    const CKorvat& k_;
};

}  // namespace korvat::test
