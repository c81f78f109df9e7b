// Wide text to the current C locale's multibyte encoding; characters it
// cannot represent become '?'.
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

#include "module/text.h"

namespace korvat::module {

namespace {
// Converts text into out, at most room bytes, and returns the byte count;
// with out null it only counts. The bound keeps the second pass inside the
// buffer even if the locale changed since the first.
std::size_t Convert(const wchar_t* text, char* out, std::size_t room) {
    std::mbstate_t state{};
    std::size_t total = 0;
    char bytes[MB_LEN_MAX];
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        // With a state of our own, wcrtomb shares nothing between threads.
        std::size_t n = std::wcrtomb(bytes, *p, &state);  // NOLINT(concurrency-mt-unsafe)
        if (n == static_cast<std::size_t>(-1)) {
            state = std::mbstate_t{};
            bytes[0] = '?';
            n = 1;
        }
        if (out != nullptr) {
            if (n > room - total) break;
            std::memcpy(out + total, bytes, n);
        }
        total += n;
    }
    return total;
}
}  // namespace

char* WideToMultibyte(const wchar_t* text) {
    if (text == nullptr) return nullptr;
    const std::size_t n = Convert(text, nullptr, 0);
    char* buf = new (std::nothrow) char[n + 2];
    if (buf == nullptr) return nullptr;
    std::memset(buf, 0, n + 2);
    (void)Convert(text, buf, n);
    return buf;
}

}  // namespace korvat::module
