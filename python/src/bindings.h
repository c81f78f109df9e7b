// The parts of the compiled module, each bound in its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace korvat::py {

void BindSimulator(pybind11::module_& m);
void BindBoard(pybind11::module_& m);
void BindInstrument(pybind11::module_& m);
void BindDrain(pybind11::module_& m);
void BindTrigger(pybind11::module_& m);
void BindLoad(pybind11::module_& m);
// HAVE_NATS, and Subscription where the NATS client was there at build time.
void BindSubscription(pybind11::module_& m);

}  // namespace korvat::py
