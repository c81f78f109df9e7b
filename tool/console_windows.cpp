#include <io.h>

#include "tool/console.h"

namespace korvat::tool {

bool IsTerminal(std::FILE* stream) {
    return ::_isatty(::_fileno(stream)) != 0;
}

// Windows has neither signal: a write to a closed pipe fails, and no file
// size limit stops a process.
void IgnoreWriteSignals() {}

void OnHangUp(void (*)(int)) {}

}  // namespace korvat::tool
