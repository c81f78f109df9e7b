// On load and unload of the shared object, run the module entry as the
// platform loader would. A constructor cannot refuse a load: a refusal is
// traced and otherwise ignored.
#include "module/entry.h"

namespace {
__attribute__((constructor)) void KorvatLoad() {
    // A refused attach is followed by a detach, as the loader's start-up code does.
    if (korvat::module::ModuleEntry(nullptr, korvat::module::kProcessAttach, nullptr) == 0)
        korvat::module::ModuleEntry(nullptr, korvat::module::kProcessDetach, nullptr);
}
__attribute__((destructor)) void KorvatUnload() {
    korvat::module::ModuleEntry(nullptr, korvat::module::kProcessDetach, nullptr);
}
}  // namespace
