// Where a test program steps into the driver's own work: an interface only
// tests implement (tests/support/seams.h). The shipped libraries install
// none, and the driver then goes its ordinary way.
#pragma once

namespace korvat::detail {

class Seams {
  public:
    virtual ~Seams() = default;
    /// UdpServerInit cannot create the receive thread.
    virtual bool FailThreadCreation() const = 0;
    /// UdpServerInit leaves the receive thread at its start gate, the socket
    /// open and datagrams queueing, until Impl::ResumeReceiveThread.
    virtual bool HoldReceiveThreads() const = 0;
};

/// Installs seams for every driver object of the process (null: none).
void InstallSeams(const Seams* seams);

}  // namespace korvat::detail
