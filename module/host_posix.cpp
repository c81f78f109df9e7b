// No debugger output to write to: trace goes nowhere until a sink is
// installed. A message box becomes a line on standard error.
#include <cstdio>

#include "module/host_default.h"

namespace korvat::host {
void DefaultTrace(void*, const wchar_t*) {}
void DefaultMessageBox(void*, const char* text) {
    std::fputs(text, stderr);
}
}  // namespace korvat::host
