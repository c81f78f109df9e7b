// The module entry: registration with the host on load, release on unload.
//
// What calls it differs per platform (load_<platform>.cpp):
// - Windows: the DLL's DllMain passes the loader's reasons straight through;
//   a refused attach makes the run time's start-up code call it once more
//   with process detach.
// - POSIX: the shared object's constructor runs process attach and its
//   destructor process detach. A constructor cannot refuse a load, so a
//   refusal is ignored once the entry has traced it; the destructor still
//   runs the one detach at unload. Thread attach and detach never come.
#pragma once

namespace korvat::host {
struct ExtensionModule;
}

namespace korvat::module {

// Reason codes, with the values the platform's loader uses.
inline constexpr unsigned long kProcessDetach = 0;
inline constexpr unsigned long kProcessAttach = 1;
inline constexpr unsigned long kThreadAttach = 2;
inline constexpr unsigned long kThreadDetach = 3;

// Process attach: traces "Korvat.DLL Initializing!\n", registers the module
// with instance (0 refuses the load at once), makes one extension-library
// object for the module and returns 1. Process detach: traces
// "Korvat.DLL Terminating!\n", releases the registration, returns 1. Thread
// attach and detach: 1, nothing else. reserved is not used.
int ModuleEntry(void* instance, unsigned long reason, void* reserved);

// Test seam: the registration step; non-zero on success.
using RegisterHook = int (*)(host::ExtensionModule& module, void* instance);
// Null restores the host's own registration.
void SetRegisterHook(RegisterHook hook);

// The module's extension-module record, for tests to look at.
const host::ExtensionModule& ModuleRecord();

}  // namespace korvat::module
