// The shared object's load and unload run the module entry, as a DLL's loader
// would. The instance handed over is the shared object's load address, the
// counterpart of a DLL's module handle.
#include <dlfcn.h>

#include "module/entry.h"

namespace {

void* ThisObject() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ThisObject), &info) == 0) return nullptr;
    return info.dli_fbase;
}

// A constructor cannot refuse the load: a refusal has been traced by the
// entry and the object stays loaded, so the destructor's detach is the only
// one and releases what the attach left.
__attribute__((constructor)) void KorvatLoad() {
    (void)korvat::module::ModuleEntry(ThisObject(), korvat::module::kProcessAttach, nullptr);
}

__attribute__((destructor)) void KorvatUnload() {
    (void)korvat::module::ModuleEntry(nullptr, korvat::module::kProcessDetach, nullptr);
}

}  // namespace
