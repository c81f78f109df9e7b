// Module entry: trace, register on attach; trace, release on detach.
#include "module/entry.h"

#include <atomic>

#include "module/host.h"

namespace korvat::module {

namespace {
// Stand-in for the host class library's extension-module record.
struct ModuleRecord {
    void* instance = nullptr;
    bool registered = false;
};
ModuleRecord g_record;

int DefaultRegister(void* instance) {
    g_record.instance = instance;
    g_record.registered = true;
    return 1;
}
void Release() { g_record.registered = false; }

std::atomic<RegisterHook> g_register{&DefaultRegister};
}  // namespace

void SetRegisterHook(RegisterHook hook) { g_register.store(hook ? hook : &DefaultRegister); }

int ModuleEntry(void* instance, unsigned long reason, void* /*reserved*/) {
    switch (reason) {
        case kProcessAttach:
            host::Trace(L"Korvat.DLL Initializing!\n");
            if (g_register.load()(instance) == 0) return 0;
            return 1;
        case kProcessDetach:
            host::Trace(L"Korvat.DLL Terminating!\n");
            Release();
            return 1;
        default:
            return 1;
    }
}

}  // namespace korvat::module
