// Default sinks of the host layer, one implementation per platform.
#pragma once

namespace korvat::host {
void DefaultTrace(void* user, const wchar_t* text);
void DefaultMessageBox(void* user, const char* text);
}  // namespace korvat::host
