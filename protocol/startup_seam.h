// Where a test program makes the sockets library's start-up fail: an
// interface only tests implement (tests/support/seams.h). The shipped
// libraries install none, and Startup then goes its ordinary way.
#pragma once

namespace korvat::net {

class StartupSeam {
  public:
    virtual ~StartupSeam() = default;
    /// The code Startup fails with; 0: it does not fail.
    virtual int StartupFailure() const = 0;
};

/// Installs the seam for the process (null: none).
void InstallStartupSeam(const StartupSeam* seam);
/// The code the installed seam gives, 0 without one; each platform's Startup
/// honours it.
int InjectedStartupFailure();

}  // namespace korvat::net
