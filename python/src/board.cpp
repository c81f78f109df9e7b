#include "bindings.h"
namespace korvat::py {
void BindBoard(pybind11::module_&) {}
}  // namespace korvat::py
