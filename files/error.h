// A recording that cannot be read or written; the message says which file
// and why, in one line, as the tool shows it.
#pragma once

#include <stdexcept>

namespace korvat::files {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace korvat::files
