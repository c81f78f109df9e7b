// The host layer's platform-neutral side: registration, the extension-library
// objects and the sink registry. The default sinks live in host_<platform>.cpp.
//
// The state here has trivial destructors and, where the platform allows,
// constant initialisers: the shared object's constructor may run the entry
// before dynamic initialisation, and its destructor after static destruction.
#include "module/host.h"

#include <mutex>

#include "module/host_default.h"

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
constinit TraceSink g_trace = &DefaultTrace;
constinit void* g_traceUser = nullptr;
constinit MessageBoxSink g_box = &DefaultMessageBox;
constinit void* g_boxUser = nullptr;
}  // namespace

void SetTraceSink(TraceSink sink, void* user) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_trace = sink ? sink : &DefaultTrace;
    g_traceUser = sink ? user : nullptr;
}

void Trace(const wchar_t* text) {
    TraceSink sink;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        sink = g_trace;
        user = g_traceUser;
    }
    sink(user, text);
}

void SetMessageBoxSink(MessageBoxSink sink, void* user) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_box = sink ? sink : &DefaultMessageBox;
    g_boxUser = sink ? user : nullptr;
}

void ShowMessageBox(const char* text) {
    MessageBoxSink sink;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        sink = g_box;
        user = g_boxUser;
    }
    sink(user, text);
}

}  // namespace korvat::host
