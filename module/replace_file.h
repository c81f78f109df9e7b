// Atomic replacement of one file by another (rename over the target).
#pragma once

namespace korvat::module {
bool ReplaceFile(const char* from, const char* to);
}
