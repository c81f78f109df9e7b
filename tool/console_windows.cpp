#include <io.h>

#include "tool/console.h"

namespace korvat::tool {

bool IsTerminal(std::FILE* stream) {
    return ::_isatty(::_fileno(stream)) != 0;
}

}  // namespace korvat::tool
