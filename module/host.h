// Host services: our stand-in for the host class library that an extension
// module registers with (extension-module record, registration and release,
// the extension-library object), its trace output and its message box. Every
// message the library emits goes through here.
//
// Registration and the extension-library object are the same on every
// platform (host.cpp). The default sinks are per platform (host_<platform>.cpp):
// - POSIX: trace goes nowhere until a sink is installed, so nothing reaches
//   an application's standard error unasked; the message box is one line on
//   standard error.
// - Windows: trace goes to the debugger output (OutputDebugStringW); the
//   message box is a real modal one with an OK button, blocking until closed.
#pragma once

namespace korvat::host {

class ExtensionLibrary;

// The extension-module record: one per module, in static storage, all zero
// at load. The module only hands it over by reference; its fields are the
// host layer's (tests may read them).
struct ExtensionModule {
    void* instance = nullptr;  // the module handle given at registration
    bool registered = false;
    ExtensionLibrary* libraries = nullptr;  // objects made for this module, newest first
};

// Registers the module: non-zero on success. Registering again is harmless.
int RegisterExtensionModule(ExtensionModule& module, void* instance);

// Ends the registration and deletes the extension-library objects made for
// the module (the module keeps no pointer to them). all = false: only this
// module's own objects, the only use the entry makes. Harmless on a module
// that was never registered.
void ReleaseExtensionModule(ExtensionModule& module, bool all);

// The extension-library object: made on the heap once registration has
// succeeded; it links itself to its module record, which owns it from then on.
class ExtensionLibrary {
  public:
    ExtensionLibrary(ExtensionModule& module, bool system) noexcept;
    ExtensionLibrary(const ExtensionLibrary&) = delete;
    ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;

    ExtensionModule& owner;
    const bool system;  // false: a library of the application's own
    ExtensionLibrary* next;
};

// Where trace text goes; see the defaults above.
using TraceSink = void (*)(void* user, const wchar_t* text);
// Installs sink with user; null restores the default.
void SetTraceSink(TraceSink sink, void* user);
// Writes text to the trace as the format "%s" would: verbatim, so a '%' in
// it is an ordinary character. The text carries its own line end.
void Trace(const wchar_t* text);

// Modal message box with an OK button; see the defaults above.
using MessageBoxSink = void (*)(void* user, const char* text);
// Installs sink with user; null restores the default.
void SetMessageBoxSink(MessageBoxSink sink, void* user);
void ShowMessageBox(const char* text);

}  // namespace korvat::host
