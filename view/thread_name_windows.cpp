#include "view/thread_name.h"

namespace korvat::view {

// Left unnamed: SetThreadDescription is missing from older Windows and Wine.
void NameThisThread(const char*) {}

}  // namespace korvat::view
