// The parts of the compiled module, each bound in its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace korvat::py {

void BindSimulator(pybind11::module_& m);
void BindBoard(pybind11::module_& m);
void BindDrain(pybind11::module_& m);

}  // namespace korvat::py
