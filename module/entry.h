// Module entry: registration with the host on load and unload.
#pragma once

namespace korvat::module {

// Reason codes, with the values the platform's loader uses.
inline constexpr unsigned long kProcessDetach = 0;
inline constexpr unsigned long kProcessAttach = 1;
inline constexpr unsigned long kThreadAttach = 2;
inline constexpr unsigned long kThreadDetach = 3;

// The entry's logic: 1 to accept, 0 to refuse the load.
int ModuleEntry(void* instance, unsigned long reason, void* reserved);

// Test seam: registration with the host; returns non-zero on success.
using RegisterHook = int (*)(void* instance);
void SetRegisterHook(RegisterHook hook);  // null restores the default

}  // namespace korvat::module
