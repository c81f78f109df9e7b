#include "tool/writer_gate.h"

namespace korvat::tool {

namespace {
// Set before main runs, read after; never changed while a command runs.
WriterGate* g_gate = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace

void InstallWriterGate(WriterGate* gate) {
    g_gate = gate;
}
WriterGate* InstalledWriterGate() {
    return g_gate;
}

}  // namespace korvat::tool
