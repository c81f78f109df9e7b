// Wide text to the ANSI code page. A character the code page lacks becomes
// its default character (the system's best fit first, as flags 0 ask).
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <new>

#include "module/text.h"

namespace korvat::module {

char* WideToMultibyte(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    const int len = static_cast<int>(std::wcslen(text));
    // Measures without the terminator (len excludes it); 0 for empty text.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, text, len, nullptr, 0, nullptr, nullptr);
    const std::size_t size = static_cast<std::size_t>(n) + 2;
    char* buf = new (std::nothrow) char[size];
    if (buf == nullptr) return nullptr;
    // The zero fill is the terminator; the converting call's result adds nothing.
    std::memset(buf, 0, size);
    (void)::WideCharToMultiByte(CP_ACP, 0, text, len, buf, static_cast<int>(size), nullptr,
                                nullptr);
    return buf;
}

}  // namespace korvat::module
