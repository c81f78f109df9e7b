// Where a test program takes the frames a driver object sends, instead of
// its socket: an interface only tests, fuzzers and benches implement
// (tests/support/send_hook.h). The shipped libraries install none, and
// every frame goes to the socket.
#pragma once

#include "korvat/korvat.h"

namespace korvat::detail {

class SendSeam {
  public:
    virtual ~SendSeam() = default;
    /// Called under k's send lock with each frame k sends and its
    /// destination; true: the frame is taken and the socket sends nothing.
    virtual bool TakeSend(const CKorvat& k, const unsigned char* data, int len,
                          const KorvatSockAddr& dest) const = 0;
};

/// Installs the seam for every driver object of the process (null: none).
void InstallSendSeam(const SendSeam* seam);

}  // namespace korvat::detail
