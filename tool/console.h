// The little the tool needs from the console, per platform
// (console_posix.cpp, console_windows.cpp).
#pragma once

#include <cstdio>

namespace korvat::tool {

// Whether a stream is an interactive terminal (progress lines go only there).
bool IsTerminal(std::FILE* stream);

}  // namespace korvat::tool
