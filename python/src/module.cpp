// korvat._korvat: the compiled half of the korvat package. The pure-Python
// package around it (python/korvat/) is the public face.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "errors.h"

PYBIND11_MODULE(_korvat, m) {
    m.doc() = "Compiled bindings of the korvat package; use the korvat package instead.";
    m.attr("__version__") = KORVAT_PY_VERSION;
    pybind11::module_::import("numpy");
    korvat::py::RegisterErrors(m);
    korvat::py::BindSimulator(m);
    korvat::py::BindBoard(m);
    korvat::py::BindDrain(m);
}
