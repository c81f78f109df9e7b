#include <windows.h>

#include "tool/spawn.h"

namespace korvat::tool {

namespace {
// One argument quoted the way the C runtime splits a command line:
// backslashes double only before a quote.
void AppendQuoted(std::string& line, const std::string& arg) {
    line += '"';
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') slashes = slashes * 2 + 1;
        line.append(slashes, '\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
}
}  // namespace

int RunProgram(const std::vector<std::string>& argv, bool quiet) {
    if (argv.empty()) return -1;
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        AppendQuoted(line, a);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    HANDLE null = INVALID_HANDLE_VALUE;
    if (quiet) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = null;
        si.hStdError = null;
    }
    PROCESS_INFORMATION pi{};
    // The program name stays null: CreateProcess then searches PATH for the
    // first token, which AppendQuoted keeps whole.
    const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, quiet ? TRUE : FALSE, 0,
                                   nullptr, nullptr, &si, &pi);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    if (!ok) return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    const bool got = GetExitCodeProcess(pi.hProcess, &code) != 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return got ? static_cast<int>(code) : -1;
}

}  // namespace korvat::tool
