// How many cores this process may run on.
#pragma once

namespace korvat::files {

// The process's CPU affinity where the platform has one (taskset sets it),
// else the machine's cores; at least 1.
unsigned UsableCores();

}  // namespace korvat::files
