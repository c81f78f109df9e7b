// Starting another program with an argument vector, never through a shell,
// per platform (spawn_posix.cpp, spawn_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace korvat::tool {

// Runs argv[0] (looked up on PATH) with argv and waits for it. Its standard
// output and error go to the null device when quiet. The exit code, or -1
// when it could not be started or did not exit normally.
int RunProgram(const std::vector<std::string>& argv, bool quiet);

}  // namespace korvat::tool
