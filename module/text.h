// Wide text to the platform's multibyte ("ANSI") text.
#pragma once

namespace korvat::module {

// New buffer of converted bytes + 2, all zero-filled first; null for null
// text. The caller frees it with delete[].
char* WideToMultibyte(const wchar_t* text);

}  // namespace korvat::module
