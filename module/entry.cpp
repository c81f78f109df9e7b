// Module entry: the order of steps on attach and detach.
#include "module/entry.h"

#include <atomic>
#include <new>

#include "module/host.h"

namespace korvat::module {

namespace {
// Constant-initialised: the entry may run before dynamic initialisation and
// after static destruction.
constinit host::ExtensionModule g_record;
constinit std::atomic<RegisterHook> g_register{&host::RegisterExtensionModule};
}  // namespace

void SetRegisterHook(RegisterHook hook) {
    g_register.store(hook ? hook : &host::RegisterExtensionModule);
}

const host::ExtensionModule& ModuleRecord() {
    return g_record;
}

int ModuleEntry(void* instance, unsigned long reason, void* /*reserved*/) {
    switch (reason) {
        case kProcessAttach:
            host::Trace(L"Korvat.DLL Initializing!\n");
            if (g_register.load()(g_record, instance) == 0) return 0;
            // The record owns the object; no allocation means no object, and
            // the load goes on all the same.
            (void)new (std::nothrow) host::ExtensionLibrary(g_record, false);
            return 1;
        case kProcessDetach:
            host::Trace(L"Korvat.DLL Terminating!\n");
            host::ReleaseExtensionModule(g_record, false);
            return 1;
        default:
            return 1;
    }
}

}  // namespace korvat::module
