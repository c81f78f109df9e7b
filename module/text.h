// Wide text to the platform's multibyte ("ANSI") text.
//
// - POSIX: wchar_t is UTF-32 and there is no ANSI code page; the text becomes
//   the current C locale's multibyte encoding (UTF-8 under a UTF-8 locale),
//   a character the encoding cannot represent becoming '?'.
// - Windows: wchar_t is UTF-16; WideCharToMultiByte with CP_ACP, flags 0,
//   a character the code page lacks becoming its default character.
#pragma once

namespace korvat::module {

// New buffer of N + 2 bytes, N the converted bytes without terminator, all
// zero-filled first, so the text is followed by two zero bytes. Null for
// null text (nothing allocated) or when no buffer can be had. The caller
// frees it with delete[].
char* WideToMultibyte(const wchar_t* text);

}  // namespace korvat::module
