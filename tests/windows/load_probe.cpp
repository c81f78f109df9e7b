// Loads and unloads korvat.dll as an application would. Its DllMain writes
// one trace line on each, which Wine shows on standard error when asked
// (WINEDEBUG=warn+seh); the markers written here order them.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::fputs("probe: loading\n", stderr);
    std::fflush(stderr);
    HMODULE dll = ::LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::fprintf(stderr, "probe: cannot load %s (%lu)\n", argv[1], ::GetLastError());
        return 1;
    }
    std::fputs("probe: loaded\n", stderr);
    std::fflush(stderr);
    if (!::FreeLibrary(dll)) return 1;
    std::fputs("probe: unloaded\n", stderr);
    return 0;
}
