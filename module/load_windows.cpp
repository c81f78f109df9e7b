// The DLL's entry: the loader's reasons go straight to the module entry. A
// refused attach (0) makes the run time's start-up code call us again with
// process detach.
#include <windows.h>

#include "module/entry.h"

static_assert(DLL_PROCESS_DETACH == korvat::module::kProcessDetach);
static_assert(DLL_PROCESS_ATTACH == korvat::module::kProcessAttach);
static_assert(DLL_THREAD_ATTACH == korvat::module::kThreadAttach);
static_assert(DLL_THREAD_DETACH == korvat::module::kThreadDetach);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return korvat::module::ModuleEntry(instance, reason, reserved) != 0 ? TRUE : FALSE;
}
