// The tool's exit codes (docs/tool.md lists them for users).
#pragma once

namespace korvat::tool {

inline constexpr int kExitDone = 0;     // done, also after Ctrl-C during recording
inline constexpr int kExitFailure = 1;  // a failure at run time
inline constexpr int kExitUsage = 2;    // a command-line error
inline constexpr int kExitStalled = 3;  // the board stopped sending
// A signal during connect: 128 + its number (InterruptExitCode).

}  // namespace korvat::tool
