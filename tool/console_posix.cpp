#include <unistd.h>

#include "tool/console.h"

namespace korvat::tool {

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

}  // namespace korvat::tool
