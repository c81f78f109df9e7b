// The numpy arrays of a whole recording of one board, made before sampling
// starts and filled round by round (Board.read, Instrument.read).
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>

#include "acquire/assembler.h"
#include "board.h"

namespace korvat::py {

// The arrays of a recording of `rounds` rounds: volts channel-major, per
// round its receive time, packet count, timer mark and which columns are
// missing. Missing blocks stay NaN. Made and cut with the GIL held; Put
// touches no Python object.
class RecordingArrays {
  public:
    RecordingArrays(std::size_t cols, std::uint64_t rounds);
    // One assembled round.
    void Put(const acquire::Rows& r, const RoundMeta& m);
    // Only the first `arrived` rounds, for a recording that stalled.
    void Keep(std::uint64_t arrived);

    pybind11::array_t<float> volts;
    pybind11::array_t<double> times;
    pybind11::array_t<std::uint32_t> pkgCnts;
    pybind11::array_t<std::uint32_t> marks;
    pybind11::array_t<bool> missing;

  private:
    std::size_t cols_;
    std::uint64_t samples_;
    float* v_;
    double* t_;
    std::uint32_t* pc_;
    std::uint32_t* tm_;
    bool* miss_;
};

}  // namespace korvat::py
