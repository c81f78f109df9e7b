// Sink registry shared by every platform; the defaults live in host_<platform>.cpp.
#include "module/host.h"

#include <mutex>

#include "module/host_default.h"

namespace korvat::host {

namespace {
std::mutex g_lock;
TraceSink g_trace = &DefaultTrace;
void* g_traceUser = nullptr;
MessageBoxSink g_box = &DefaultMessageBox;
void* g_boxUser = nullptr;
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
