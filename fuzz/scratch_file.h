// A fuzz target's file for its inputs: one per process (libFuzzer's workers
// are processes), removed when the process ends so that runs leave nothing
// in /tmp.
#pragma once

#include <cstdio>
#include <string>

struct Scratch {
    std::string path;
    ~Scratch() { std::remove(path.c_str()); }
};
