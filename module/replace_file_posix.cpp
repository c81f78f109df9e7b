#include <cstdio>

#include "module/replace_file.h"

namespace korvat::module {
bool ReplaceFile(const char* from, const char* to) { return std::rename(from, to) == 0; }
}  // namespace korvat::module
