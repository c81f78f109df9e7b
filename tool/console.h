// The little the tool needs from the console, per platform
// (console_posix.cpp, console_windows.cpp).
#pragma once

#include <cstdio>

namespace korvat::tool {

// Whether a stream is an interactive terminal (progress lines go only there).
bool IsTerminal(std::FILE* stream);
// Writes fail with an error instead of killing the process: to a closed
// pipe (SIGPIPE) and beyond the file size limit (SIGXFSZ), where these
// exist.
void IgnoreWriteSignals();
// Installs handler for the hang-up signal too, where there is one.
void OnHangUp(void (*handler)(int));

}  // namespace korvat::tool
