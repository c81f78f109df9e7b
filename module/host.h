// Host services: the stand-ins for the host class library (trace output,
// message box, extension-module registration). Every message the library
// emits goes through here. One source file per platform implements the
// default sinks (host_posix.cpp, host_windows.cpp).
#pragma once

namespace korvat::host {

// Where trace text goes. Default: the debugger output on Windows, nothing
// on other platforms.
using TraceSink = void (*)(void* user, const wchar_t* text);
void SetTraceSink(TraceSink sink, void* user);
// Writes one trace line, as the format "%s" with text.
void Trace(const wchar_t* text);

// Modal message box with an OK button. Default: a real message box on
// Windows, standard error elsewhere.
using MessageBoxSink = void (*)(void* user, const char* text);
void SetMessageBoxSink(MessageBoxSink sink, void* user);
void ShowMessageBox(const char* text);

}  // namespace korvat::host
