// korvat._korvat: the compiled half of the korvat package. The pure-Python
// package around it (python/korvat/) is the public face.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bindings.h"
#include "errors.h"
#include "protocol/board.h"

namespace {
// The board's facts, from their one home.
void BindBoardFacts(pybind11::module_& m) {
    namespace board = korvat::board;
    m.attr("CHANNELS") = board::kChannels;
    m.attr("SAMPLES_PER_BLOCK") = board::kSamplesPerBlock;
    std::vector<std::pair<double, double>> ranges;
    ranges.reserve(board::kRanges.size());
    for (const board::Range& r : board::kRanges) ranges.emplace_back(r.Low(), r.High());
    m.attr("RANGES") = pybind11::cast(ranges);
    m.attr("SAMPLE_RATES") = pybind11::cast(std::vector<std::uint32_t>(
        board::kNominalSampleRates.begin(), board::kNominalSampleRates.end()));
}
}  // namespace

PYBIND11_MODULE(_korvat, m) {
    m.doc() = "Compiled bindings of the korvat package; use the korvat package instead.";
    m.attr("__version__") = KORVAT_PY_VERSION;
    pybind11::module_::import("numpy");
    BindBoardFacts(m);
    korvat::py::RegisterErrors(m);
    korvat::py::BindSimulator(m);
    korvat::py::BindBoard(m);
    korvat::py::BindInstrument(m);
    korvat::py::BindDrain(m);
    korvat::py::BindTrigger(m);
    korvat::py::BindLoad(m);
    korvat::py::BindSubscription(m);
}
