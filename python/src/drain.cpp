// The C++ side of the stream benchmark (python/bench/stream_rate.py): the
// loop a C++ program writes over the acquisition library, with no Python in
// it, so that stream() can be measured against it in the same run.
#include <chrono>
#include <vector>

#include "bindings.h"
#include "board.h"

namespace korvat::py {

namespace pyb = pybind11;
using namespace pybind11::literals;  // "name"_a

pyb::dict Drain(Board& board, double seconds) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t frames = 0;
    double elapsed = 0;
    board.RunStopped([&](acquire::Session& s) {
        std::vector<acquire::Block> batch(256);
        s.Start();
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
        while (Clock::now() < end) frames += s.Next(batch.data(), batch.size(), 50);
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        s.Stop();
    });
    return pyb::dict("frames"_a = frames, "seconds"_a = elapsed,
                     "frames_per_second"_a = static_cast<double>(frames) / elapsed);
}

void BindDrain(pyb::module_& m) {
    m.def("_drain", &Drain, "board"_a, "seconds"_a,
          "Benchmark: frames/s of a plain C++ consumer of the acquisition library.");
}

}  // namespace korvat::py
