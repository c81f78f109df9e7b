// Blocking waits for the bindings: the GIL is released while waiting, and
// the wait runs in short slices so that Ctrl-C (and any other signal handler
// that raises) ends it between slices.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>

namespace korvat::py {

inline constexpr int kSliceMs = 50;

// Calls step(sliceMs) with the GIL released until it returns true (then
// true) or timeoutSeconds has passed (then false; a negative timeout waits
// for ever). step must not touch Python objects. A pending signal whose
// handler raises propagates as pybind11::error_already_set.
template <class Step>
bool WaitSliced(Step&& step, double timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutSeconds < 0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(forever ? 0.0 : timeoutSeconds));
    for (;;) {
        int slice = kSliceMs;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            slice = static_cast<int>(std::clamp<long long>(left.count(), 0, kSliceMs));
        }
        bool done;
        {
            pybind11::gil_scoped_release nogil;
            done = step(slice);
        }
        if (done) return true;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
        if (!forever && Clock::now() >= deadline) return false;
    }
}

}  // namespace korvat::py
