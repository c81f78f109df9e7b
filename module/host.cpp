// The host layer's platform-neutral side: registration, the extension-library
// objects and the sink registry. The default sinks live in host_<platform>.cpp.
//
// The state here has trivial destructors and, where the platform allows,
// constant initialisers: the shared object's constructor may run the entry
// before dynamic initialisation, and its destructor after static destruction.
#include "module/host.h"

#include <mutex>

#include "module/host_default.h"
#include "module/slot.h"

namespace korvat::host {

int RegisterExtensionModule(ExtensionModule& module, void* instance) {
    module.instance = instance;
    module.registered = true;
    return 1;
}

void ReleaseExtensionModule(ExtensionModule& module, bool /*all*/) {
    ExtensionLibrary* lib = module.libraries;
    module.libraries = nullptr;
    while (lib != nullptr) {
        ExtensionLibrary* next = lib->next;
        delete lib;
        lib = next;
    }
    module.registered = false;
    module.instance = nullptr;
}

ExtensionLibrary::ExtensionLibrary(ExtensionModule& module, bool system) noexcept
    : owner(module), system(system), next(module.libraries) {
    module.libraries = this;
}

namespace {
// Constant-initialised wherever the platform's mutex has a constant
// initialiser (not mingw-w64's, whose run time constructs it before DllMain).
std::mutex g_lock;
constinit Slot<const wchar_t*> g_trace{&DefaultTrace, nullptr};
constinit Slot<const char*> g_box{&DefaultMessageBox, nullptr};

// A sink slot, set under the lock; null restores the default.
template <typename... Args>
void Install(Slot<Args...>& slot, typename Slot<Args...>::Fn sink, void* user,
             typename Slot<Args...>::Fn fallback) {
    std::lock_guard<std::mutex> lock(g_lock);
    slot = sink ? Slot<Args...>{sink, user} : Slot<Args...>{fallback, nullptr};
}
// A copy of the slot, taken under the lock and called outside it.
template <typename... Args>
Slot<Args...> Current(const Slot<Args...>& slot) {
    std::lock_guard<std::mutex> lock(g_lock);
    return slot;
}
}  // namespace

void SetTraceSink(TraceSink sink, void* user) {
    Install(g_trace, sink, user, &DefaultTrace);
}

void Trace(const wchar_t* text) {
    Current(g_trace)(text);
}

void SetMessageBoxSink(MessageBoxSink sink, void* user) {
    Install(g_box, sink, user, &DefaultMessageBox);
}

void ShowMessageBox(const char* text) {
    Current(g_box)(text);
}

}  // namespace korvat::host
