// korvat::Error's key function: its type information lives in the library,
// once, so that a catch in the application matches what the library throws.
#include "korvat/acquire.h"

namespace korvat {

Error::Error(ErrorKind kind, const std::string& what, int sysError)
    : std::runtime_error(what), kind_(kind), sysError_(sysError) {}

Error::~Error() = default;

}  // namespace korvat
