// Wide text to the current C locale's multibyte encoding; characters it
// cannot represent become '?'.
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "module/text.h"

namespace korvat::module {

namespace {
// Appends the multibyte form of text to out (or only counts when out is null).
std::size_t Convert(const wchar_t* text, char* out) {
    std::mbstate_t state{};
    std::size_t total = 0;
    char buf[MB_LEN_MAX];
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        std::size_t n = std::wcrtomb(buf, *p, &state);
        if (n == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            buf[0] = '?';
            n = 1;
        }
        if (out) std::memcpy(out + total, buf, n);
        total += n;
    }
    return total;
}
}  // namespace

char* WideToMultibyte(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    const std::size_t n = Convert(text, nullptr);
    char* buf = new (std::nothrow) char[n + 2];
    if (buf == nullptr) return nullptr;
    std::memset(buf, 0, n + 2);
    Convert(text, buf);
    return buf;
}

}  // namespace korvat::module
