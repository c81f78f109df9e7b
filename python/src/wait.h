// Blocking waits for the bindings: the GIL is released while waiting, and
// the wait runs in short slices so that Ctrl-C (and any other signal handler
// that raises) ends it between slices.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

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

// Runs call() on a worker thread while this thread, GIL released on entry,
// looks for Ctrl-C every slice; when one comes it calls stop(), which must
// make call() return soon, waits for it and returns true (the Python error
// stays set). Otherwise call's own failure is passed on, or false returned.
template <class Call, class Stop>
bool RunInterruptible(Call&& call, Stop&& stop) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> g(lock);
        done = true;
        finished.notify_all();
    });
    bool interrupted = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock);
            if (finished.wait_for(g, std::chrono::milliseconds(kSliceMs), [&] { return done; }))
                break;
        }
        pybind11::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {  // the error stays set until the GIL is back
            interrupted = true;
            break;
        }
    }
    if (interrupted) stop();
    worker.join();
    if (interrupted) return true;
    if (failure) std::rethrow_exception(failure);
    return false;
}

}  // namespace korvat::py
