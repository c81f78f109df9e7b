// The tool's exit codes (docs/tool.md lists them for users).
#pragma once

namespace korvat::tool {

inline constexpr int kExitDone = 0;     // done, also after Ctrl-C during recording
inline constexpr int kExitFailure = 1;  // a failure at run time
inline constexpr int kExitUsage = 2;    // a command-line error
inline constexpr int kExitStalled = 3;  // the board stopped sending
// The precedence when several apply is in docs/tool.md (2, 1, 3, 5, 4).
inline constexpr int kExitNoTrigger = 4;    // no trigger came: nothing was captured
inline constexpr int kExitHostOverrun = 5;  // the host could not keep up: blocks lost here
// A signal during connect: 128 + its number (InterruptExitCode).

}  // namespace korvat::tool
