// Trace goes to the debugger output; the message box is a real one, modal,
// with an OK button (it blocks until closed, so tests install a sink).
#include <windows.h>

#include "module/host_default.h"

namespace korvat::host {
void DefaultTrace(void*, const wchar_t* text) {
    ::OutputDebugStringW(text);
}
void DefaultMessageBox(void*, const char* text) {
    ::MessageBoxA(nullptr, text, "Korvat", MB_OK);
}
}  // namespace korvat::host
