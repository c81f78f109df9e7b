// Without a debugger output channel, trace goes nowhere unless a sink is
// installed; a message box becomes a line on standard error.
#include <cstdio>

#include "module/host_default.h"

namespace korvat::host {
void DefaultTrace(void*, const wchar_t*) {}
void DefaultMessageBox(void*, const char* text) { std::fputs(text, stderr); }
}  // namespace korvat::host
